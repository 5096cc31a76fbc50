// test-labels: e2e interop
// `backup` on the built binary: a CA state made by the shell's own commands
// goes through create and restore (plain and encrypted, over a terminal, as
// restore only runs through its prompts) into fresh directories, where the
// restored CA issues a certificate openssl verifies against the CA
// certificate from before the backup; tar lists what create wrote; archives
// crafted by python's tarfile are refused without writing anything.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <random>
#include <regex>

#include "pty_session.h"
#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string ca_id_of(const std::string& out) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(out, match, std::regex("CA ID: +(\\S+)"))) << out;
  return match.empty() ? std::string() : std::string(match[1]);
}

std::string written_file(const std::string& out) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(out, match, std::regex("\nFile: (\\S+)"))) << out;
  return match.empty() ? std::string() : std::string(match[1]);
}

struct FileCopy {
  std::string content;
  unsigned mode;
  bool operator==(const FileCopy&) const = default;
};

// Every file of a state directory but the shell's lock, the state file's
// transient copies and the backups, with its content and permission bits.
std::map<std::string, FileCopy> snapshot(const fs::path& dir) {
  std::map<std::string, FileCopy> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = fs::relative(entry.path(), dir).generic_string();
    if (!entry.is_regular_file() || relative == "state.lock" || relative == "state.json.bak" ||
        relative.starts_with("backups/")) {
      continue;
    }
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    files[relative] = {testing::read_file(entry.path()), st.st_mode & 07777u};
  }
  return files;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Finished {
  int status;
  std::string screen;
};

// `backup restore` as an operator answers it: encrypted or not, the
// password when it is, then yes.
Finished restore_on_terminal(const fs::path& state, const fs::path& archive,
                             const std::optional<std::string>& password,
                             const std::vector<std::string>& launcher = {}) {
  PtySession session({"-s", state.string(), "-c", "backup restore " + shell_quote(archive.string())}, launcher);
  session.wait_for("Is this backup encrypted?");
  session.type(password ? "y" : "n");
  if (password) {
    session.wait_for("Backup password");
    session.type(*password + "\r");
  }
  session.wait_for("Continue with restore?");
  session.type("y");
  const int status = session.finish();
  return {status, session.screen()};
}

class BackupRoundTrip : public ::testing::Test {
 protected:
  // One CA, an administrator 001, a certificate 002 revoked by it (so the
  // audit log has an entry), and a CRL listing it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto made = run_grelk({"-s", state().string()},
                          "ca init -q --cn 'Backup Root'\n"
                          "cert issue -q --cn ops-admin --profile admin\n"
                          "cert issue -q --cn victim.example\n");
    ASSERT_EQ(made.status, 0) << made.err;
    ca_id_ = new std::string(ca_id_of(made.out));
    const fs::path pfx = *dir_ / "admin.pfx";
    auto packed = testing::run({"openssl", "pkcs12", "-export", "-inkey", (state() / "certs/001/cert.key").string(),
                                "-in", (state() / "certs/001/cert.crt").string(), "-out", pfx.string(), "-passout",
                                "pass:secret"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto revoked = run_grelk({"-s", state().string(), "-c", "cert revoke 002 keyCompromise --admin-pfx " + pfx.string()},
                             "", {"GRELK_ADMIN_PASSWORD=secret"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    auto crl = run_grelk({"-s", state().string(), "-c", "crl generate " + *ca_id_});
    ASSERT_EQ(crl.status, 0) << crl.err;
    // The CA certificate as it was before any backup, kept apart.
    fs::copy_file(state() / *ca_id_ / "ca.crt", *dir_ / "ca-before.crt");
  }
  static void TearDownTestSuite() {
    delete ca_id_;
    delete dir_;
  }

  static fs::path state() { return *dir_ / "state"; }
  static const std::string& ca_id() { return *ca_id_; }
  static fs::path scratch(const std::string& name) { return *dir_ / name; }

  // The files a restore must give back, all present in the source.
  static void expect_same_state(const fs::path& restored) {
    const auto before = snapshot(state());
    for (const char* name : {"state.json", "audit.log", "certs/002/cert.crt", "crls/"}) {
      bool found = false;
      for (const auto& [path, file] : before) found = found || path.starts_with(name);
      EXPECT_TRUE(found) << name << " missing from the source state";
    }
    EXPECT_TRUE(before.contains(ca_id() + "/ca.key"));
    EXPECT_EQ(snapshot(restored), before);
  }

  static TempDir* dir_;
  static std::string* ca_id_;
};

TempDir* BackupRoundTrip::dir_ = nullptr;
std::string* BackupRoundTrip::ca_id_ = nullptr;

TEST_F(BackupRoundTrip, PlainBackupsOfEachTypeRestoreTheSameFiles) {
  for (const std::string type : {"full", "ca-only", "config-only"}) {
    // The file name given with -o is not used; its directory is.
    auto created = run_grelk({"-s", state().string(), "-c", "backup create --type " + type + " -o " +
                                                                 (scratch("out-" + type) / "ignored.tar.gz").string()});
    ASSERT_EQ(created.status, 0) << created.err;
    const fs::path archive = written_file(created.out);
    EXPECT_EQ(archive.parent_path(), scratch("out-" + type));

    auto listed = testing::run({"tar", "-tzf", archive.string()});
    EXPECT_EQ(listed.out, "manifest.json\ndata.tar.gz\n") << listed.err;
    auto inner = testing::run_shell("tar -xzOf " + shell_quote(archive.string()) + " data.tar.gz | tar -tzf -");
    EXPECT_NE(inner.out.find("state.json\n"), std::string::npos) << inner.out;
    EXPECT_NE(inner.out.find(ca_id() + "/ca.key\n"), std::string::npos) << inner.out;

    const fs::path restored = scratch("restored-" + type);
    auto finished = restore_on_terminal(restored, archive, std::nullopt);
    EXPECT_EQ(finished.status, 0) << finished.screen;
    EXPECT_NE(finished.screen.find("Backup restored successfully!"), std::string::npos);
    EXPECT_NE(finished.screen.find("Note: The restored state is loaded."), std::string::npos) << finished.screen;
    expect_same_state(restored);
  }
}

TEST_F(BackupRoundTrip, EncryptedBackupRestoresAndTheRestoredCaIssues) {
  PtySession create({"-s", state().string(), "-c", "backup create -e -o " + (scratch("enc") / "x").string()});
  create.wait_for("Backup password");
  create.type("correct horse\r");
  create.wait_for("Confirm password");
  create.type("correct horse\r");
  ASSERT_EQ(create.finish(), 0) << create.screen();
  const fs::path archive = written_file(create.screen());
  EXPECT_TRUE(archive.filename().string().ends_with(".enc.tar.gz")) << archive;
  EXPECT_EQ(testing::read_file(archive).substr(0, 11), "GRELK_ENCV2");

  // A wrong password writes nothing.
  const fs::path refused = scratch("wrong-password");
  auto wrong = restore_on_terminal(refused, archive, "correct horsE");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.screen.find("Error: State error: Invalid state: Restore failed: Decryption error: Decryption failed"),
            std::string::npos)
      << wrong.screen;
  EXPECT_EQ(names_in(refused), std::vector<std::string>{"state.lock"});

  const fs::path restored = scratch("restored-enc");
  auto finished = restore_on_terminal(restored, archive, "correct horse");
  ASSERT_EQ(finished.status, 0) << finished.screen;
  expect_same_state(restored);

  auto issued = run_grelk({"-s", restored.string(), "-c", "cert issue -q --cn after-restore.example"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  auto verified = testing::run({"openssl", "verify", "-CAfile", scratch("ca-before.crt").string(),
                                (restored / "certs/003/cert.crt").string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find(": OK"), std::string::npos);
}

TEST_F(BackupRoundTrip, WithoutATerminalEncryptionAndRestoreFailAndWriteNothing) {
  const fs::path fresh = scratch("no-terminal");
  auto create = run_grelk({"-s", fresh.string(), "-c", "backup create --encrypted"});
  EXPECT_EQ(create.status, 1);
  EXPECT_EQ(create.err, "Error: IO error: IO error: not a terminal\n");
  EXPECT_FALSE(fs::exists(fresh / "backups"));

  auto plain = run_grelk({"-s", state().string(), "-c", "backup create -o " + (scratch("for-restore") / "x").string()});
  ASSERT_EQ(plain.status, 0);
  auto restore = run_grelk({"-s", fresh.string(), "-c", "backup restore " + written_file(plain.out)});
  EXPECT_EQ(restore.status, 1);
  EXPECT_EQ(restore.err, "Error: IO error: IO error: not a terminal\n");
  EXPECT_EQ(names_in(fresh), std::vector<std::string>{"state.lock"});
}

// Writes a backup whose data archive holds `members` (JSON: name, type
// file|symlink|hardlink|chardev|dir, mode, link, content, zeros: NUL bytes
// after the content; or state_from, a state.json whose first certificate is
// copied `copies` times), built by python's tarfile with a manifest listing
// the regular files and `listed_only` entries more, for no member.
constexpr const char* kCraft = R"(
import hashlib, io, json, sys, tarfile
out, members = sys.argv[1], json.loads(sys.argv[2])
listed_only = int(sys.argv[3]) if len(sys.argv) > 3 else 0
types = {'file': tarfile.REGTYPE, 'symlink': tarfile.SYMTYPE, 'hardlink': tarfile.LNKTYPE, 'chardev': tarfile.CHRTYPE,
         'dir': tarfile.DIRTYPE}
def tar_gz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w:gz', format=tarfile.GNU_FORMAT) as t:
        for name, kind, mode, link, data in entries:
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.linkname = kind, mode, link
            info.size = len(data) if kind == tarfile.REGTYPE else 0
            t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
    return buf.getvalue()
files, entries = {}, []
for m in members:
    data, kind, mode = m.get('content', '').encode(), types[m.get('type', 'file')], m.get('mode', 0o644)
    data += b'\0' * m.get('zeros', 0) + b' ' * m.get('spaces', 0)
    if 'state_from' in m:
        state = json.load(open(m['state_from']))
        one = next(iter(state['certificates'].values()))
        for i in range(m['copies']):
            serial = '%07d' % (1000 + i)
            state['certificates'][serial] = dict(one, serial=serial)
        data = json.dumps(state, indent=2).encode()
    entries.append((m['name'], kind, mode, m.get('link', ''), data))
    if kind == tarfile.REGTYPE:
        files[m['name']] = {'path': m['name'], 'checksum': hashlib.sha256(data).hexdigest(), 'size': len(data),
                            'mode': 0o100000 | mode, 'sensitive': False}
for i in range(listed_only):
    files['certs/%07d/cert.crt' % i] = {'path': 'certs/%07d/cert.crt' % i, 'checksum': '0' * 64, 'size': 1,
                                        'mode': 0o100644, 'sensitive': False}
data = tar_gz(entries)
manifest = {'version': 1, 'created_at': '2026-01-01T00:00:00Z', 'source_dir': '.grelk',
            'grelk_version': '0.3.0-beta.9', 'files': files, 'checksum': hashlib.sha256(data).hexdigest(),
            'encrypted': False, 'backup_type': 'full'}
open(out, 'wb').write(tar_gz([('manifest.json', tarfile.REGTYPE, 0o644, '', json.dumps(manifest, indent=2).encode()),
                              ('data.tar.gz', tarfile.REGTYPE, 0o644, '', data)]))
)";

// A state.json with no records, as JSON text inside the members' JSON.
constexpr const char* kEmptyState = R"("{\"cas\": {}, \"certificates\": {}, \"crls\": {}}")";
constexpr long kEmptyStateSize = std::string_view(R"({"cas": {}, "certificates": {}, "crls": {}})").size();

void craft(const fs::path& archive, const std::string& members, int listed_only = 0) {
  auto crafted =
      testing::run({"/usr/bin/python3", "-c", kCraft, archive.string(), members, std::to_string(listed_only)});
  ASSERT_EQ(crafted.status, 0) << crafted.err;
}

TEST(CraftedBackup, IsRefusedWithItsReasonAndNothingIsWritten) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "victim", "original");
  const std::string out = outside.string();
  struct Case {
    std::string members;
    std::string error;
  } cases[] = {
      {R"([{"name": "../escape", "content": "x"}])", "Path traversal detected in backup archive: ../escape"},
      {R"([{"name": ")" + out + R"(/absolute", "content": "x"}])",
       "Path traversal detected in backup archive: " + out + "/absolute"},
      {R"([{"name": "link", "type": "symlink", "link": ")" + out + R"("}, {"name": "link/x", "content": "x"}])",
       "Link or special file in backup archive: link"},
      {R"([{"name": "hard", "type": "hardlink", "link": "../outside/victim"}])",
       "Link or special file in backup archive: hard"},
      {R"([{"name": "null", "type": "chardev", "mode": 438}])", "Link or special file in backup archive: null"},
      {R"([{"name": "state.lock", "content": ""}])", "Entry of the running shell in backup archive: state.lock"},
      // A name the file system would cut at its NUL, shown escaped.
      {R"([{"name": "state.lock\u0000x", "content": ""}])",
       "Path traversal detected in backup archive: state.lock\\x00x"},
      // What the shell keeps as a file may not become a directory, nor the reverse.
      {R"([{"name": "audit.log", "type": "dir", "mode": 493}])",
       "Directory in place of a file of the shell in backup archive: audit.log/"},
      {R"([{"name": "certs", "content": "x"}])", "File in place of a directory of the shell in backup archive: certs"},
      // Names no backup carries, whatever their kind: each would stop every
      // later save or backup.
      {R"([{"name": "state.json.tmp", "type": "dir", "mode": 493}])",
       "Entry of the running shell in backup archive: state.json.tmp/"},
      {R"([{"name": "state.json.bak", "type": "dir", "mode": 493}])",
       "Entry of the running shell in backup archive: state.json.bak/"},
      {R"([{"name": "backups", "content": "x"}])", "Entry of the running shell in backup archive: backups"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A good member first: it must not be written either.
    std::string members = std::string(R"([{"name": "state.json", "content": )") + kEmptyState + "}, " +
                          c.members.substr(1);
    const fs::path archive = dir / ("crafted-" + std::to_string(n) + ".tar.gz");
    craft(archive, members);
    const fs::path target = dir / ("target-" + std::to_string(n++));
    auto finished = restore_on_terminal(target, archive, std::nullopt);
    EXPECT_EQ(finished.status, 1) << c.error;
    EXPECT_NE(finished.screen.find("Error: State error: Invalid state: Restore failed: Restore error: " + c.error),
              std::string::npos)
        << finished.screen;
    EXPECT_EQ(names_in(target), std::vector<std::string>{"state.lock"}) << c.error;
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"}) << c.error;
    EXPECT_EQ(testing::read_file(outside / "victim"), "original");
  }
}

// A live state with a certificate: a backup whose state.json would not load
// at start-up is refused before anything is written, naming the member and
// the reason, and the certificate issued before is still there.
TEST(CraftedBackup, AStateFileThatWouldNotLoadIsRefused) {
  TempDir dir;
  const fs::path state = dir / "state";
  auto made = run_grelk({"-s", state.string()}, "ca init -q --cn 'Live Root'\ncert issue -q --cn kept.example\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string before = testing::read_file(state / "state.json");
  struct Case {
    std::string member;
    std::string reason;
  } cases[] = {
      {R"({"name": "state.json", "content": "not json"})", "JSON error: "},
      {R"({"name": "state.json", "content": "{\"cas\": {}, \"cas\": {}, \"certificates\": {}, \"crls\": {}}"})",
       "JSON error: duplicate field `cas`"},
      {R"({"name": "state.json", "content": "{\"cas\": {}, \"certificates\": {}, \"crls\": {}}", "zeros": 1})",
       "JSON error: "},
      {R"({"name": "state.json", "content": "{\"cas\": {}, \"certificates\": {}, \"crls\": {\"\u0000\": 1}}"})",
       "JSON error: "},
      {R"({"name": "state.json", "zeros": 209715200})", "JSON error: "},
      // A CA id that would name a directory outside the state directory.
      {R"({"name": "state.json", "content": "{\"cas\": {\"../outside\": [\"../outside\", \"Outside\", )"
       R"(\"Root\", \"ed25519\", \"2024-01-01T00:00:00Z\", \"2025-01-01T00:00:00Z\", null, 0, null, null]}, )"
       R"(\"certificates\": {}, \"crls\": {}}"})",
       "JSON error: CA \"../outside\": id \"../outside\" is not one plain directory name"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path archive = dir / ("bad-state-" + std::to_string(n++) + ".tar.gz");
    craft(archive, R"([{"name": "certs/001/cert.crt", "content": "replaced"}, )" + c.member + "]");
    if (c.member.find("209715200") != std::string::npos) {
      EXPECT_LT(fs::file_size(archive), 1024 * 1024u);
    }
    auto finished = restore_on_terminal(state, archive, std::nullopt);
    EXPECT_EQ(finished.status, 1) << c.member;
    EXPECT_NE(finished.screen.find("Restore failed: Restore error: Invalid state.json in backup archive: " + c.reason),
              std::string::npos)
        << finished.screen;
    EXPECT_EQ(testing::read_file(state / "state.json"), before) << c.member;
    EXPECT_NE(testing::read_file(state / "certs/001/cert.crt"), "replaced") << c.member;
    auto listed = run_grelk({"-s", state.string(), "-c", "cert list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("kept.example"), std::string::npos) << listed.out;
  }
}

// A backup of about 2 KB whose manifest nests a million arrays is refused
// as JSON: the reader neither recurses through it nor tears it down so.
TEST(CraftedBackup, AManifestNestedAMillionDeepIsRefused) {
  TempDir dir;
  const fs::path archive = dir / "nested.tar.gz";
  auto crafted = testing::run({"/usr/bin/python3", "-c",
                               "import io, sys, tarfile\n"
                               "data = b'[' * 1000000 + b']' * 1000000\n"
                               "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                               "    info = tarfile.TarInfo('manifest.json'); info.size = len(data)\n"
                               "    t.addfile(info, io.BytesIO(data))\n",
                               archive.string()});
  ASSERT_EQ(crafted.status, 0) << crafted.err;
  EXPECT_LT(fs::file_size(archive), 8u * 1024);
  const fs::path target = dir / "target";
  auto finished = restore_on_terminal(target, archive, std::nullopt);
  EXPECT_EQ(finished.status, 1) << finished.screen;
  EXPECT_NE(finished.screen.find("Restore failed: JSON error: nesting deeper than 32 levels"), std::string::npos)
      << finished.screen;
  EXPECT_EQ(names_in(target), std::vector<std::string>{"state.lock"});
}

// A set-id file in an older backup is restored without those bits instead
// of refusing the backup; nothing restored is writable by others.
TEST(CraftedBackup, SetIdAndWritableModesAreCleared) {
  TempDir dir;
  const fs::path archive = dir / "modes.tar.gz";
  craft(archive, std::string(R"([{"name": "state.json", "mode": 438, "content": )") + kEmptyState +
                     R"(}, {"name": "ca/tool", "content": "#!/bin/sh\n", "mode": 3565},
                        {"name": "root-1/ca.key", "content": "key", "mode": 438},
                        {"name": "root-1/ca.crt", "content": "crt", "mode": 438}])");
  const fs::path target = dir / "target";
  auto finished = restore_on_terminal(target, archive, std::nullopt);
  ASSERT_EQ(finished.status, 0) << finished.screen;
  auto mode = [&](const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat((target / path).c_str(), &st), 0) << path;
    return st.st_mode & 07777u;
  };
  EXPECT_EQ(mode("state.json"), 0600u);
  EXPECT_EQ(mode("ca/tool"), 0755u);  // 06755 recorded
  EXPECT_EQ(mode("root-1/ca.key"), 0600u);
  EXPECT_EQ(mode("root-1/ca.crt"), 0644u);
}

// Every certificate and CA that state.json records has its own files, and
// the audit chain holds: what a restore killed at any moment must leave.
std::string state_is_whole(const fs::path& state) {
  std::size_t orphans = 0;
  std::string fault = records_and_files_agree(state, &orphans);
  if (!fault.empty()) return fault;
  auto parsed = shell::parse_state_json(testing::read_file(state / "state.json"));
  for (const auto& [id, ca] : parsed->cas) {
    if (!ca.certificate_pem || testing::read_file(state / id / "ca.crt") != *ca.certificate_pem) {
      return "CA " + id + ": ca.crt";
    }
  }
  if (fs::exists(state / "audit.log")) {
    auto chain = testing::run(
        {"/usr/bin/python3", std::string(GRELK_SOURCE_DIR) + "/src/core/audit/audit_chain_check.py",
         (state / "audit.log").string()});
    if (chain.status != 0) return "audit chain: " + chain.out + chain.err;
  }
  return "";
}

// The restore of another CA's backup over a live state is killed (SIGKILL)
// at moments its own progress picks: while it stages, once its marker is in
// place, and while it moves files. The next command finishes or drops the
// restore: every record has its own files, from one side, and the audit
// chain holds.
TEST_F(BackupRoundTrip, KilledWhileRestoringEveryRecordKeepsItsOwnFiles) {
  auto created = run_grelk({"-s", state().string(), "-c", "backup create -o " + (scratch("kill") / "x").string()});
  ASSERT_EQ(created.status, 0) << created.err;
  const fs::path archive = written_file(created.out);
  // The live side: another CA whose serials overlap the backup's.
  const fs::path live_template = scratch("kill-live");
  auto made = run_grelk({"-s", live_template.string()}, "ca init -q --cn 'Live Root'\n"
                                                        "cert issue -q --cn a.example\n"
                                                        "cert issue -q --cn b.example\n"
                                                        "cert issue -q --cn c.example\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string live_ca = ca_id_of(made.out);

  const fs::path live = scratch("kill-target");
  const fs::path staging = live / "restore.staging";
  const fs::path marker = live / "restore.pending";
  // When to kill: as soon as the condition holds.
  const std::vector<std::pair<std::string, std::function<bool()>>> moments = {
      {"staging", [&] { return fs::exists(staging / "certs"); }},
      {"marker", [&] { return fs::exists(marker); }},
      {"moving", [&] { return fs::exists(marker) && !fs::exists(staging / "audit.log"); }},
      {"moved certs", [&] { return fs::exists(marker) && !fs::exists(staging / "certs/002/cert.key"); }},
  };
  int kills = 0;
  int mixed = 0;
  std::map<std::string, int> sides;
  for (int round = 0; round < 16; ++round) {
    const auto& [moment, reached] = moments[static_cast<std::size_t>(round) % moments.size()];
    fs::remove_all(live);
    fs::copy(live_template, live, fs::copy_options::recursive);
    PtySession session({"-s", live.string(), "-c", "backup restore " + shell_quote(archive.string())});
    session.wait_for("Is this backup encrypted?");
    session.type("n");
    session.wait_for("Continue with restore?");
    session.type("y");
    // Driven by the restore's own files, not by time: polled until the
    // moment comes or the restore ends.
    bool killed = false;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(session.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
      if (info.si_pid != 0 || killed) break;
      if (reached()) killed = ::kill(session.pid(), SIGKILL) == 0;
    }
    const int status = session.finish();
    if (status == 128 + SIGKILL) ++kills;
    auto listed = run_grelk({"-s", live.string(), "-c", "cert list"});
    ASSERT_EQ(listed.status, 0) << moment << ": " << listed.err;
    EXPECT_FALSE(fs::exists(staging)) << moment;
    EXPECT_FALSE(fs::exists(marker)) << moment;
    const std::string fault = state_is_whole(live);
    EXPECT_EQ(fault, "") << "killed at " << moment;
    mixed += !fault.empty();
    const bool restored = fs::exists(live / ca_id()) &&
                          testing::read_file(live / "state.json").find(ca_id()) != std::string::npos;
    ++sides[restored ? "restored" : "as before"];
    EXPECT_EQ(listed.out.find("b.example") == std::string::npos, restored) << listed.out;
  }
  std::printf("backup restore killed %d times, %d left a mixed directory, outcomes: %d as before, %d restored\n",
              kills, mixed, sides["as before"], sides["restored"]);
  EXPECT_GT(kills, 0);
  EXPECT_EQ(mixed, 0);
}

// The state of a restore stopped half-way through its moves: another
// state's files staged, some already moved over the live ones, the marker
// in place. A reader without the lock refuses to load it; the next start-up
// with the lock finishes the restore before it reads state.json.
TEST_F(BackupRoundTrip, StartUpFinishesARestoreStoppedHalfWay) {
  const fs::path live = scratch("half-way");
  auto made = run_grelk({"-s", live.string()}, "ca init -q --cn 'Live Root'\ncert issue -q --cn a.example\n"
                                                "cert issue -q --cn b.example\n");
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path staging = live / "restore.staging";
  fs::create_directory(staging);
  for (const char* entry : {"state.json", "certs", "crls", "audit.log"}) {
    fs::copy(state() / entry, staging / entry, fs::copy_options::recursive);
  }
  fs::copy(state() / ca_id(), staging / ca_id(), fs::copy_options::recursive);
  testing::write_file(live / "restore.pending", "restore.staging\n");
  // Moved already: the backup's key of 001 over the live one.
  fs::rename(staging / "certs/001/cert.key", live / "certs/001/cert.key");
  ASSERT_NE(state_is_whole(live), "");

  if (::geteuid() == 0) {
    // Another user may read the state directory but not write it.
    ASSERT_EQ(::chmod(scratch("").c_str(), 0755), 0);
    auto reader = testing::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                testing::shell_binary().string(), "-s", live.string(), "-c", "cert list"});
    EXPECT_EQ(reader.status, 1) << reader.out << reader.err;
    EXPECT_NE(reader.err.find("A restore into " + live.string() + " has not finished"), std::string::npos)
        << reader.err;
    EXPECT_TRUE(fs::exists(live / "restore.pending"));
  }

  auto listed = run_grelk({"-s", live.string(), "-c", "cert list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("victim.example"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("b.example"), std::string::npos) << listed.out;
  EXPECT_EQ(state_is_whole(live), "");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(live / "restore.pending"));
}

// A marker that names no staging directory of this shell is not followed:
// start-up fails naming it, and nothing is read.
TEST_F(BackupRoundTrip, AMarkerNamingSomethingElseStopsStartUp) {
  const fs::path live = scratch("odd-marker");
  ASSERT_EQ(run_grelk({"-s", live.string()}, "ca init -q --cn 'Live Root'\n").status, 0);
  testing::write_file(live / "restore.pending", "../elsewhere\n");
  auto listed = run_grelk({"-s", live.string(), "-c", "cert list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find("Could not finish the restore into " + live.string() + ": Restore error: Cannot finish "
                            "the restore: " + (live / "restore.pending").string() + " does not name restore.staging"),
            std::string::npos)
      << listed.err;
}

// A source whose files do not compress, enough of them that several buffers
// wait to be compressed while the next files are read.
void write_incompressible_certs(const fs::path& state) {
  std::mt19937 random(7);
  for (int i = 1; i <= 300; ++i) {
    std::string bytes(20000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const fs::path dir = state / "certs" / std::to_string(1000 + i);
    fs::create_directories(dir);
    testing::write_file(dir / "cert.key", bytes);
  }
}

// A member that cannot be read, before the first file (nothing queued yet)
// or after the last one (the compressing side still busy), or an output
// disk that fills up: the command ends 1 at once with the reason, and no
// archive is left in the output directory. `timeout` turns a command that
// never ends into status 124.
TEST(BackupCreateFailure, EndsTheCommandAndLeavesNoArchive) {
  struct Case {
    const char* name;
    const char* fifo;  // a member that is not a regular file, or nullptr
    const char* expected;
  };
  const Case cases[] = {
      {"unreadable first member", "config.json", "Not a regular file: "},
      {"unreadable last member", "audit.log", "Not a regular file: "},
      {"full output disk", nullptr, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path state = dir / "state";
    write_incompressible_certs(state);
    const fs::path out = dir / "disk" / "out";
    fs::create_directories(out);
    std::string command;
    for (const auto& word : grelk_command({"-s", state.string(), "-c", "backup create -o " + (out / "x").string()})) {
      command += shell_quote(word) + " ";
    }
    const std::string script = "timeout 120 " + command + ">/dev/null; echo \"status $?\"; ls -A " + shell_quote(out.string());
    std::optional<testing::CommandResult> result;
    if (c.fifo != nullptr) {
      ASSERT_EQ(::mkfifo((state / c.fifo).c_str(), 0600), 0);
      result = testing::run({"sh", "-c", script});
    } else {
      // The archive (6 MB) does not fit; the output directory does.
      result = run_in_small_tmpfs(dir / "disk", "1m", "mkdir " + shell_quote(out.string()) + "\n" + script);
      if (!result) GTEST_SKIP() << "no mount namespaces here";
    }
    EXPECT_EQ(result->out, "status 1\n") << result->err;
    EXPECT_NE(result->err.find(c.expected), std::string::npos) << result->err;
  }
}

// The status of `body`, run in a child process of its own, and the peak
// memory (KiB) of the largest process that child waited for.
std::pair<int, long> status_and_peak_of_children(const std::function<int()>& body) {
  int report[2];
  if (::pipe(report) != 0) return {-1, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    const long status = body();
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long values[2] = {status, usage.ru_maxrss};
    (void)!::write(report[1], values, sizeof values);
    ::_exit(0);
  }
  ::close(report[1]);
  long values[2] = {-1, 0};
  (void)!::read(report[0], values, sizeof values);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return {static_cast<int>(values[0]), values[1]};
}

// One member of 512 MiB of zeros in a backup of under a megabyte: restored
// whole while the process stays far below the member's size, its content
// going from the inflater to the disk piece by piece.
TEST(CraftedBackup, AHugeMemberIsRestoredInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the process's";
#endif
  TempDir dir;
  const fs::path archive = dir / "zeros.tar.gz";
  craft(archive, std::string(R"([{"name": "state.json", "content": )") + kEmptyState +
                     R"(}, {"name": "grelk.db", "zeros": 536870912}])");
  const fs::path target = dir / "target";
  std::string screen;
  const auto [status, peak_kib] = status_and_peak_of_children([&] {
    auto finished = restore_on_terminal(target, archive, std::nullopt);
    return finished.status;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fs::file_size(target / "grelk.db"), std::uintmax_t{512} << 20);
  std::printf("restoring a 512 MiB member peaked at %ld KiB\n", peak_kib);
  EXPECT_LT(peak_kib, 64 * 1024);
}

// A state.json of 130 MiB, all but its first bytes spaces, in a backup of
// a few hundred KB: it is read once into the buffer its reader reads in
// place, never held twice. Just past 128 MiB is where a block grown by
// doubling would hold it twice as it moved.
TEST(CraftedBackup, AStateFileIsHeldOnceAtRestore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the process's";
#endif
  TempDir dir;
  const fs::path archive = dir / "spaces.tar.gz";
  constexpr long kMember = 130 << 20;
  craft(archive, std::string(R"([{"name": "state.json", "content": )") + kEmptyState +
                     R"(, "spaces": )" + std::to_string(kMember - kEmptyStateSize) + "}]");
  const fs::path target = dir / "target";
  const auto [status, peak_kib] = status_and_peak_of_children([&] {
    auto finished = restore_on_terminal(target, archive, std::nullopt);
    return finished.status;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fs::file_size(target / "state.json"), static_cast<std::uintmax_t>(kMember));
  std::printf("restoring a state.json of 130 MiB peaked at %ld KiB\n", peak_kib);
  EXPECT_LT(peak_kib, (kMember + kMember / 5) / 1024 + 64 * 1024);
}

// Writes crafted backups into the directory argv[1]: "manifest.tar.gz",
// 3 MiB whose manifest.json header claims 2 GiB (its content cut short,
// the gzip stream whole); "state.tar.gz", a backup whose state.json member
// claims 1 GiB in 2 MiB; "padded.tar.gz", a backup of an empty state whose
// 20 MB manifest carries an unknown key holding 10 million zeros.
constexpr const char* kCraftLarge = R"(
import gzip, hashlib, io, json, random, sys, tarfile
out = sys.argv[1]
def header(name, size):
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.mtime = size, 0o644, 1700000000
    return info.tobuf(tarfile.GNU_FORMAT)
def tar_gz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w:gz', format=tarfile.GNU_FORMAT) as t:
        for name, content in entries:
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(content), 0o600
            t.addfile(info, io.BytesIO(content))
    return buf.getvalue()
def backup(path, data, padding=None):
    manifest = {'version': 1, 'created_at': '2026-01-01T00:00:00Z', 'source_dir': '.grelk',
                'grelk_version': '0.3.0-beta.9', 'files': {}, 'checksum': hashlib.sha256(data).hexdigest(),
                'encrypted': False, 'backup_type': 'full'}
    if padding is not None: manifest = dict(padding=padding, **manifest)
    text = json.dumps(manifest, separators=(',', ':')).encode()
    open(path, 'wb').write(tar_gz([('manifest.json', text), ('data.tar.gz', data)]))
noise = random.Random(3).randbytes
open(out + '/manifest.tar.gz', 'wb').write(gzip.compress(header('manifest.json', 2 << 30) + noise(3 << 20)))
backup(out + '/state.tar.gz', gzip.compress(header('state.json', 1 << 30) + noise(2 << 20)))
backup(out + '/padded.tar.gz', tar_gz([('state.json', b'{"cas": {}, "certificates": {}, "crls": {}}')]), [0] * 10000000)
)";

// A member cut short is told as such whatever size its header claims: the
// reader holds what arrived, never the claim, so neither does the process
// grow to the claim nor does an address-space limit below it turn the
// damaged backup into "Out of memory".
TEST(CraftedBackup, AMemberCutShortIsToldAsTruncatedWhateverItsHeaderClaims) {
  TempDir dir;
  auto crafted = testing::run({"/usr/bin/python3", "-c", kCraftLarge, dir.path().string()});
  ASSERT_EQ(crafted.status, 0) << crafted.err;
  EXPECT_LT(fs::file_size(dir / "manifest.tar.gz"), std::uintmax_t{4} << 20);
  struct Case {
    const char* backup;
    const char* expected;
  } cases[] = {
      {"manifest.tar.gz", "archive truncated in manifest.json"},
      {"state.tar.gz", "archive truncated in state.json"},
  };
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own memory hides the process's, and its shadow
  // memory needs more address space than any limit leaves.
  const bool measured = false;
#else
  const bool measured = true;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backup);
    const fs::path target = dir / (std::string("target-") + c.backup);
    const auto [status, peak_kib] = status_and_peak_of_children([&] {
      auto finished = restore_on_terminal(target, dir / c.backup, std::nullopt);
      return finished.screen.find(c.expected) != std::string::npos ? finished.status : 100 + finished.status;
    });
    EXPECT_EQ(status, 1) << "100 more: ended without saying the member was truncated";
    EXPECT_EQ(names_in(target), std::vector<std::string>{"state.lock"});
    if (!measured) continue;
    std::printf("restoring %s peaked at %ld KiB\n", c.backup, peak_kib);
    EXPECT_LT(peak_kib, 128 * 1024);

    // Below either claim, well above what the shell needs.
    const fs::path limited = dir / (std::string("limited-") + c.backup);
    auto finished = restore_on_terminal(limited, dir / c.backup, std::nullopt,
                                        {"/usr/bin/prlimit", "--as=" + std::to_string(std::uint64_t{768} << 20), "--"});
    EXPECT_EQ(finished.status, 1) << finished.screen;
    EXPECT_NE(finished.screen.find(c.expected), std::string::npos) << finished.screen;
    EXPECT_EQ(names_in(limited), std::vector<std::string>{"state.lock"});
  }
}

// A 20 MB manifest whose unknown key holds 10 million zeros: the value is
// passed over as it is read, so the restore holds little more than the
// manifest's text.
TEST(CraftedBackup, AManifestsUnknownKeyCostsNoMoreThanItsText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory hides the process's";
#endif
  TempDir dir;
  auto crafted = testing::run({"/usr/bin/python3", "-c", kCraftLarge, dir.path().string()});
  ASSERT_EQ(crafted.status, 0) << crafted.err;
  const fs::path target = dir / "target";
  const auto [status, peak_kib] = status_and_peak_of_children([&] {
    auto finished = restore_on_terminal(target, dir / "padded.tar.gz", std::nullopt);
    return finished.status;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(target / "state.json"));
  std::printf("restoring a backup whose manifest pads 10 million zeros peaked at %ld KiB\n", peak_kib);
  EXPECT_LT(peak_kib, 20 * 1000 + 128 * 1024);
}

// Threads that cannot be had (an account at its process limit): backup
// create compresses, and restore inflates, on the command's own thread, and
// both succeed.
TEST_F(BackupRoundTrip, CreateAndRestoreSucceedWithoutAThreadToBeHad) {
  const auto limited = threadless_prefix();
  if (!limited) GTEST_SKIP() << "no process limit to be set up here";
  auto with_limit = [&](std::vector<std::string> words) {
    words.insert(words.begin(), limited->begin(), limited->end());
    return words;
  };
  const fs::path own = scratch("no-threads");
  fs::create_directories(own / "out");
  fs::copy(state(), own / "state", fs::copy_options::recursive);
  fs::create_directories(own / "restored");
  ASSERT_EQ(::chmod(scratch("").c_str(), 0755), 0);
  ASSERT_EQ(testing::run({"chown", "-R", std::string(kThreadlessUser) + ":" + kThreadlessUser, own.string()}).status,
            0);

  auto created = testing::run(with_limit(grelk_command({"-s", (own / "state").string(), "-c",
                                                        "backup create -o " + (own / "out" / "x").string()})));
  ASSERT_EQ(created.status, 0) << created.out << created.err;
  const fs::path archive = written_file(created.out);

  PtySession session({"-s", (own / "restored").string(), "-c", "backup restore " + shell_quote(archive.string())},
                     *limited);
  session.wait_for("Is this backup encrypted?");
  session.type("n");
  session.wait_for("Continue with restore?");
  session.type("y");
  EXPECT_EQ(session.finish(), 0) << session.screen();
  EXPECT_NE(session.screen().find("Backup restored successfully!"), std::string::npos) << session.screen();
  expect_same_state(own / "restored");
}

// A restore that runs out of memory (an address-space limit, swept from
// where the shell barely starts to where the restore fits) while it reads a
// large manifest, checks a large state.json or stages: it ends 1 saying so,
// never ending the process or blaming the backup, and leaves nothing behind.
TEST_F(BackupRoundTrip, RunningOutOfMemoryIsToldAsSuchAndLeavesTheTargetAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const fs::path archive = scratch("large.tar.gz");
  craft(archive, R"([{"name": "state.json", "state_from": ")" + (state() / "state.json").string() +
                     R"(", "copies": 40000}, {"name": "certs/001/cert.crt", "content": "x"}])",
        200000);
  auto limited = [](long mib) {
    return std::vector<std::string>{"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), "--"};
  };
  // The lowest limit in steps of 16 MiB at which the shell starts and lists.
  auto lists_within = [&](long mib) {
    std::vector<std::string> words = limited(mib);
    const auto shell = grelk_command({"-s", scratch("floor").string(), "-c", "backup list"});
    words.insert(words.end(), shell.begin(), shell.end());
    return testing::run(words).status == 0;
  };
  long floor_mib = 16;
  while (floor_mib < 1024 && !lists_within(floor_mib)) floor_mib += 16;
  int told = 0;
  int restored = 0;
  for (long mib = floor_mib; mib < floor_mib + 1024 && restored == 0; mib += 32) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const fs::path target = scratch("limited-" + std::to_string(mib));
    fs::create_directories(target);
    PtySession session({"-s", target.string(), "-c", "backup restore " + shell_quote(archive.string())}, limited(mib));
    session.wait_for("Is this backup encrypted?");
    session.type("n");
    session.wait_for("Continue with restore?");
    session.type("y");
    const int status = session.finish();
    if (status == 0) {
      ++restored;
      EXPECT_NE(session.screen().find("Backup restored successfully!"), std::string::npos) << session.screen();
      continue;
    }
    ++told;
    EXPECT_EQ(status, 1) << session.screen();
    EXPECT_NE(session.screen().find("Error: State error: Invalid state: Restore failed: Restore error: Out of memory"),
              std::string::npos)
        << session.screen();
    EXPECT_EQ(names_in(target), std::vector<std::string>{"state.lock"});
  }
  EXPECT_GT(told, 0);
  EXPECT_EQ(restored, 1);
}

}  // namespace
}  // namespace grelk::e2e
