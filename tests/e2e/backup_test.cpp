// test-labels: e2e interop
// `backup` on the built binary: a CA state made by the shell's own commands
// goes through create and restore (plain and encrypted, over a terminal, as
// restore only runs through its prompts) into fresh directories, where the
// restored CA issues a certificate openssl verifies against the CA
// certificate from before the backup; tar lists what create wrote; archives
// crafted by python's tarfile are refused without writing anything.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>

#include "pty_session.h"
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
                             const std::optional<std::string>& password) {
  PtySession session({"-s", state.string(), "-c", "backup restore " + shell_quote(archive.string())});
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
// file|symlink|hardlink|chardev, mode, link, content), built by python's
// tarfile with a manifest listing the regular files.
constexpr const char* kCraft = R"(
import hashlib, io, json, sys, tarfile
out, members = sys.argv[1], json.loads(sys.argv[2])
types = {'file': tarfile.REGTYPE, 'symlink': tarfile.SYMTYPE, 'hardlink': tarfile.LNKTYPE, 'chardev': tarfile.CHRTYPE}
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
    entries.append((m['name'], kind, mode, m.get('link', ''), data))
    if kind == tarfile.REGTYPE:
        files[m['name']] = {'path': m['name'], 'checksum': hashlib.sha256(data).hexdigest(), 'size': len(data),
                            'mode': 0o100000 | mode, 'sensitive': False}
data = tar_gz(entries)
manifest = {'version': 1, 'created_at': '2026-01-01T00:00:00Z', 'source_dir': '.grelk',
            'grelk_version': '0.3.0-beta.9', 'files': files, 'checksum': hashlib.sha256(data).hexdigest(),
            'encrypted': False, 'backup_type': 'full'}
open(out, 'wb').write(tar_gz([('manifest.json', tarfile.REGTYPE, 0o644, '', json.dumps(manifest, indent=2).encode()),
                              ('data.tar.gz', tarfile.REGTYPE, 0o644, '', data)]))
)";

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
      {R"([{"name": "tool", "content": "#!/bin/sh\n", "mode": 2541}])",
       "Set-user-id or set-group-id bit in backup archive: tool"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A good member first: it must not be written either.
    std::string members = R"([{"name": "state.json", "content": "{}"}, )" + c.members.substr(1);
    const fs::path archive = dir / ("crafted-" + std::to_string(n) + ".tar.gz");
    auto crafted = testing::run({"/usr/bin/python3", "-c", kCraft, archive.string(), members});
    ASSERT_EQ(crafted.status, 0) << crafted.err;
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

}  // namespace
}  // namespace grelk::e2e
