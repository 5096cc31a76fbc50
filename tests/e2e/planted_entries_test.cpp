// test-labels: e2e
// A state directory, and directories below it, that others can write into
// (an operator's mistake), and another local user (nobody) who plants
// entries of the shell's own in them: a link to a directory or file of
// theirs or of root's, a directory of their own, a file of theirs renamed
// over state.json. Each is refused with a message naming it, whatever its
// depth and whether the shell would write, read or restore into it, and
// nothing reaches what they planted nor changes the state. `security audit`
// reports them and `security harden` refuses them. Links of the operator's
// own are still followed, and root keeps working in a directory that
// `security harden` handed to a service account.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ceremony/ceremony_test_support.h"
#include "ceremony/format.h"
#include "pty_session.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using ceremony::CeremonyFile;
using testing::read_file;
using testing::TempDir;

constexpr const char* kOther = "65534";

testing::CommandResult as_other_user(const std::string& script) {
  return testing::run({"setpriv", "--reuid=" + std::string(kOther), "--regid=" + std::string(kOther),
                       "--clear-groups", "sh", "-c", "set -e\n" + script});
}

// A script run as root in `dir`.
void as_root_in(const std::filesystem::path& dir, const std::string& script) {
  if (script.empty()) return;
  auto ran = testing::run({"sh", "-c", "set -e\ncd " + shell_quote(dir.string()) + "\n" + script});
  ASSERT_EQ(ran.status, 0) << ran.err;
}

// Every {key} in `text` replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

std::string ca_id_of(const std::string& out) {
  std::smatch match;
  return std::regex_search(out, match, std::regex("CA ID: +(\\S+)")) ? match[1].str() : std::string();
}

// Every name below `dir` with a digest of its bytes, to tell that nothing
// changed (without printing what a failure wrote there: keys).
std::string snapshot(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    all += entry.path().filename().string();
    if (entry.is_regular_file()) all += " " + std::to_string(std::hash<std::string>{}(read_file(entry.path())));
    all += "\n";
  }
  return all;
}

// A state with a CA, an administrator's certificate 001 packed as PKCS#12
// by openssl, a certificate 002 to revoke and the CA's CRL exported; the
// state directory is left writable by everyone, `evil` is a directory of the
// other user's and `root_only` one of root's holding a file only root may
// read.
class PlantedEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto made = run_grelk({"-s", state().string()},
                          "ca init -q --cn 'Planted Root'\n"
                          "cert issue -q --cn ops-admin --profile admin\n"
                          "cert issue -q --cn victim\n");
    ASSERT_EQ(made.status, 0) << made.err;
    ca_id_ = ca_id_of(made.out);
    const fs::path certs = state() / "certs" / "001";
    auto packed = testing::run({"openssl", "pkcs12", "-export", "-inkey", (certs / "cert.key").string(), "-in",
                                (certs / "cert.crt").string(), "-out", admin_pfx().string(), "-passout", "pass:pw"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto exported = line("crl export root " + shell_quote(crl().string()));
    ASSERT_EQ(exported.status, 0) << exported.err;
    fs::create_directory(root_only());
    testing::write_file(root_only() / "secret", "root's secret");
    ASSERT_EQ(::chmod((root_only() / "secret").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(state().c_str(), 0777), 0);
    fs::create_directory(evil());
    ASSERT_EQ(::chown(evil().c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(state(), alias());
    auto probe = as_other_user("test -w " + shell_quote(state().string()));
    if (probe.status != 0) GTEST_SKIP() << "cannot act as another user here: " << probe.err;
  }

  fs::path state() const { return dir_.path() / "state"; }
  fs::path evil() const { return dir_.path() / "evil"; }
  fs::path admin_pfx() const { return dir_.path() / "admin.pfx"; }
  fs::path crl() const { return dir_.path() / "root.crl"; }
  fs::path root_only() const { return dir_.path() / "root-only"; }
  fs::path saved_state() const { return dir_.path() / "saved"; }
  // The operator's own link to the state directory.
  fs::path alias() const { return dir_.path() / "alias"; }

  // What stands for a placeholder in a plant: {ca} the CA's id, {pfx} the
  // administrator's PKCS#12 file, {crl} the exported CRL, {state} the state
  // directory and {alias} the operator's link to it.
  std::string fill(const std::string& text) const {
    return filled(text, {{"{ca}", ca_id_}, {"{pfx}", shell_quote(admin_pfx().string())},
                         {"{crl}", shell_quote(crl().string())}, {"{state}", shell_quote(state().string())},
                         {"{alias}", shell_quote(alias().string())}});
  }

  // Runs `script` as the other user in the state directory, with $E their
  // directory and $R root's.
  void plant(const std::string& script) {
    auto planted = as_other_user("cd " + shell_quote(state().string()) + "\nE=" + shell_quote(evil().string()) +
                                 "\nR=" + shell_quote(root_only().string()) + "\n" + fill(script));
    ASSERT_EQ(planted.status, 0) << planted.err;
  }

  std::string refusal(const std::string& entry, const std::string& why) const {
    return "Refusing to use " + (state() / fill(entry)).string() + ": " + why +
           " owned by uid 65534, not by this user, root or the owner of the state directory";
  }

  testing::CommandResult line(const std::string& command) {
    return run_grelk({"-s", state().string(), "-c", command}, "", {"GRELK_ADMIN_PASSWORD=pw"});
  }

  // A copy of the state directory as SetUp left it, and the state directory
  // put back as that copy holds it, writable by everyone, with their
  // directory emptied.
  void save_state() { fs::copy(state(), saved_state(), fs::copy_options::recursive); }
  void restore_saved_state() {
    fs::remove_all(state());
    fs::copy(saved_state(), state(), fs::copy_options::recursive);
    ASSERT_EQ(::chmod(state().c_str(), 0777), 0);
    for (const auto& entry : fs::directory_iterator(evil())) fs::remove_all(entry.path());
  }

  // `cert issue` under strace, stopped just after its first `syscall` on
  // `path` (the leak check cannot run under a tracer).
  std::unique_ptr<Background> issue_stopped_at(const std::string& syscall, const fs::path& path) {
    std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-e", "trace=" + syscall,
                                     "-P", path.string(), "-e", "inject=" + syscall + ":signal=STOP"};
    const std::string issue = "cert issue -q --cn swapped.example";
    for (const std::string& word : grelk_command({"-s", state().string(), "-c", issue})) argv.push_back(word);
    auto shell = std::make_unique<Background>(argv);
    EXPECT_FALSE(shell->wait_for(std::regex("stopped by SIGSTOP")).empty()) << shell->output();
    return shell;
  }
  // Lets the shell that strace runs for `tracer` go on.
  static void resume(const Background& tracer) {
    ASSERT_EQ(testing::run({"pkill", "-CONT", "-P", std::to_string(tracer.pid())}).status, 0);
  }

  TempDir dir_;
  std::string ca_id_;
};

struct Plant {
  const char* what;
  const char* prepare;  // run as root in the state directory first
  const char* script;   // run as the other user in the state directory; $E is their directory, $R root's
  const char* entry;
  const char* why;
  const char* line;
};

// Below the top: crls/<ca> is made anew, in a crls/ that others can write
// into.
constexpr const char* kOpenCrls = "rm -rf crls/{ca} && chmod 777 crls";

constexpr Plant kPlants[] = {
    {"backups linked to their directory", "", "ln -s \"$E\" backups", "backups", "it is a symbolic link",
     "backup create"},
    // The state directory's backups/ however --output names it: through
    // the operator's own link to the state directory, or a directory below.
    {"backups linked to their directory, named through another path", "", "ln -s \"$E\" backups", "backups",
     "it is a symbolic link", "backup create -o {alias}/backups/x"},
    {"backups linked to their directory, written below it", "", "ln -s \"$E\" backups", "backups",
     "it is a symbolic link", "backup create -o {state}/backups/daily/x"},
    {"backups made by them", "", "mkdir backups", "backups", "it is", "backup create"},
    {"backups made by them, listed", "", "mkdir backups && : > backups/grelk_backup_full_x.tar.gz", "backups",
     "it is", "backup list"},
    {"certs linked to their directory", "", "mv certs certs.old && ln -s \"$E\" certs", "certs",
     "it is a symbolic link", "cert issue -q --cn planted"},
    {"certs linked to their directory, exported to", "",
     "mv certs certs.old && ln -s \"$E\" certs && mkdir \"$E/002\"", "certs", "it is a symbolic link",
     "cert export 002 --pfx --password pw"},
    {"crls linked to their directory", "", "mv crls crls.old && ln -s \"$E\" crls", "crls", "it is a symbolic link",
     "crl generate root"},
    {"crls/<ca> linked to their directory", kOpenCrls, "ln -s \"$E\" crls/{ca}", "crls/{ca}",
     "it is a symbolic link", "crl generate root"},
    {"crls/<ca> linked to root's directory", kOpenCrls, "ln -s \"$R\" crls/{ca}", "crls/{ca}",
     "it is a symbolic link", "crl generate root"},
    {"crls/<ca> made by them", kOpenCrls, "mkdir crls/{ca}", "crls/{ca}", "it is", "crl generate root"},
    {"crls/<ca> linked to their directory, imported into", kOpenCrls, "ln -s \"$E\" crls/{ca}", "crls/{ca}",
     "it is a symbolic link", "crl import {ca} {crl}"},
    {"crls/<ca> made by them, imported into", kOpenCrls, "mkdir crls/{ca}", "crls/{ca}", "it is",
     "crl import {ca} {crl}"},
    {"audit.log linked to their file", "", ": > \"$E/log\" && chmod 666 \"$E/log\" && ln -s \"$E/log\" audit.log",
     "audit.log", "it is a symbolic link", "cert revoke 002 keyCompromise --admin-pfx {pfx}"},
    {"audit.log made by them", "", ": > audit.log && chmod 666 audit.log", "audit.log", "it is",
     "cert revoke 002 keyCompromise --admin-pfx {pfx}"},
    {"audit.log linked to a file only root may read", "", "ln -s \"$R/secret\" audit.log", "audit.log",
     "it is a symbolic link", "backup create"},
    {"audit.log made by them, backed up", "", ": > audit.log && chmod 666 audit.log", "audit.log", "it is",
     "backup create"},
    // The operator's own link to another entry, which they replaced.
    {"audit.log linked by root to an entry they replaced", ": > audit.real && ln -s audit.real audit.log",
     "rm audit.real && ln -s \"$R/secret\" audit.real", "audit.real", "it is a symbolic link", "backup create"},
    {"state.json linked to their file", "",
     "printf '{\"cas\":{},\"certificates\":{},\"crls\":{}}' > \"$E/state\" && ln -s \"$E/state\" s.tmp && "
     "mv -f s.tmp state.json",
     "state.json", "it is a symbolic link", "status"},
    {"their file renamed over state.json", "",
     "printf '{\"cas\":{},\"certificates\":{},\"crls\":{}}' > \"$E/state\" && mv -f \"$E/state\" state.json",
     "state.json", "it is", "status"},
    {"state.lock made by them", "", "rm -f state.lock && : > state.lock && chmod 666 state.lock", "state.lock",
     "it is", "status"},
};

TEST_F(PlantedEntries, EveryPlantedEntryIsRefusedAndReceivesNothing) {
  save_state();
  const std::string roots = snapshot(root_only());
  for (const Plant& p : kPlants) {
    SCOPED_TRACE(p.what);
    restore_saved_state();
    for (const auto& entry : fs::directory_iterator(root_only())) {
      if (entry.path().filename() != "secret") fs::remove_all(entry.path());
    }

    as_root_in(state(), fill(p.prepare));
    plant(p.script);
    const std::string theirs = snapshot(evil());
    const std::string state_file = fs::exists(state() / "state.json") ? read_file(state() / "state.json") : "";
    const fs::path backups = state() / "backups";
    const std::string backups_before = fs::is_directory(backups) ? snapshot(backups) : "";

    auto result = line(fill(p.line));
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find(refusal(p.entry, p.why)), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(evil()), theirs);
    EXPECT_EQ(snapshot(root_only()), roots);
    EXPECT_TRUE(state_file.empty() || read_file(state() / "state.json") == state_file) << "state.json changed";
    EXPECT_EQ(fs::is_directory(backups) ? snapshot(backups) : "", backups_before) << "a backup was written";
  }
}

// A program run as `uid` (no groups) in a state directory shared with
// others: the words before grelk-shell's own.
std::vector<std::string> as_user(const std::string& uid, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

struct EntryFault {
  const char* what;
  const char* prepare;  // run as root in the state directory first
  const char* script;   // run as the other user in the state directory
  const char* user;     // who runs the shell: root when empty
  const char* line;
  const char* error;    // standard error; {dir} is the state directory
};

constexpr const char* kTheirs = ", not by this user, root or the owner of the state directory";

// An approval's ceremony file and the approver's key, in a directory made
// for them that its owner cannot write.
constexpr const char* kApprovals =
    "chown -R 65534:65534 . && mkdir approvals && cp {cer} approvals/approve.cer && cp {key} approvals/key.pem && "
    "chown -R 65534:65534 approvals && chmod 555 approvals";

const EntryFault kEntryFaults[] = {
    {"their link at state.lock", "", "rm -f state.lock && ln -s \"$E/lock\" state.lock", "", "status",
     "Error: Invalid(\"Refusing to use {dir}/state.lock: it is a symbolic link owned by uid 65534{theirs}\")\n"},
    {"root's own link at state.lock", "rm -f state.lock && : > lock.real && ln -s lock.real state.lock", "", "",
     "status",
     "Error: Invalid(\"Refusing to use {dir}/state.lock: it is a symbolic link, and none is followed at this "
     "name\")\n"},
    {"their socket at state.json", "",
     "rm state.json && python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('state.json')\"", "", "status",
     "Error: Invalid(\"Refusing to use {dir}/state.json: it is owned by uid 65534{theirs}\")\n"},
    // Another user of a directory they share, whose state.json is theirs and
    // readable by others (as older versions wrote it).
    {"a save over a state.json another user owns", "chown -R 65534:65534 . && chmod -R a+rwX .", "", "65533",
     "ca cross-certify root {state}/{ca}/ca.crt -o {state}/cross.pem",
     "Error: State error: IO error: Cannot make {dir}/state.json (owned by uid 65534) readable by its owner only: "
     "Operation not permitted (os error 1)\n"},
    // The save keeps the previous state.json at state.json.bak: a directory
    // there, root's too, is never removed with what it holds, and their
    // entry is refused as every other is.
    {"root's directory at state.json.bak", "rm state.json.bak && mkdir state.json.bak", "", "",
     "ca cross-certify root {state}/{ca}/ca.crt -o {state}/cross.pem",
     "Error: State error: Invalid state: Refusing to use {dir}/state.json.bak: it is a directory\n"},
    {"their directory at state.json.bak", "", "rm state.json.bak && mkdir state.json.bak", "",
     "ca cross-certify root {state}/{ca}/ca.crt -o {state}/cross.pem",
     "Error: State error: Invalid state: Refusing to use {dir}/state.json.bak: it is owned by uid 65534{theirs}\n"},
    {"their file at state.json.bak", "", "rm state.json.bak && : > state.json.bak", "",
     "ca cross-certify root {state}/{ca}/ca.crt -o {state}/cross.pem",
     "Error: State error: Invalid state: Refusing to use {dir}/state.json.bak: it is owned by uid 65534{theirs}\n"},
    // Found out before the first question (no terminal is there to answer it).
    {"an approval in a directory its owner cannot write", kApprovals, "", "65534",
     "ceremony approve {state}/approvals/approve.cer --key {state}/approvals/key.pem",
     "Error: IO error: Cannot write into {dir}/approvals, where the approved file is replaced: Permission denied "
     "(os error 13)\n"},
};

// Each failure about an entry names the entry and says what is wrong with
// it, in the owner rule's words where it is that rule's refusal, and leaves
// the state directory as it was.
TEST_F(PlantedEntries, EachFaultOfAnEntryIsToldInWordsAndChangesNothing) {
  CeremonyFile pending = ceremony::test_support::full_record();
  pending.approvals.clear();
  pending.header.required_approvals = 2;
  pending.header.encryption_key_id.reset();
  pending.header.created_at = core::UtcDateTime::now();
  pending.header.created_at.seconds -= 86'400;
  const fs::path cer = dir_.path() / "approve.cer";
  testing::write_file(cer, pending.to_bytes().value());
  const fs::path key = dir_.path() / "approver.pem";
  auto made = testing::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                            key.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  save_state();
  for (const EntryFault& f : kEntryFaults) {
    SCOPED_TRACE(f.what);
    restore_saved_state();
    as_root_in(state(), filled(fill(f.prepare), {{"{cer}", shell_quote(cer.string())},
                                                 {"{key}", shell_quote(key.string())}}));
    if (*f.script) plant(f.script);
    const std::string before = snapshot(state());

    const std::vector<std::string> words = {"-s", state().string(), "-c", fill(f.line)};
    auto result = *f.user ? testing::run(as_user(f.user, grelk_command(words))) : line(fill(f.line));
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.err, filled(f.error, {{"{dir}", state().string()}, {"{theirs}", kTheirs}}));
    EXPECT_EQ(snapshot(state()), before);
    EXPECT_TRUE(fs::is_empty(evil()));
  }
}

// A directory made for a new certificate that they swap for their link
// between its making and its opening is refused as theirs, and nothing is
// written through the link. The shell is stopped once it has made the
// directory.
TEST_F(PlantedEntries, TheirLinkSwappedInForAFreshDirectoryIsRefused) {
  if (testing::run({"strace", "-o", "/dev/null", "true"}).status != 0) GTEST_SKIP() << "strace cannot trace here";
  as_root_in(state(), "chmod 777 certs");
  auto shell = issue_stopped_at("mkdirat", state() / "certs");
  ASSERT_TRUE(fs::is_directory(state() / "certs" / "003")) << shell->output();
  plant("rmdir certs/003 && ln -s \"$E\" certs/003");
  resume(*shell);
  EXPECT_EQ(shell->finish(), 1) << shell->output();
  EXPECT_NE(shell->output().find(refusal("certs/003", "it is a symbolic link")), std::string::npos) << shell->output();
  EXPECT_TRUE(fs::is_empty(evil()));
  EXPECT_TRUE(fs::is_symlink(state() / "certs" / "003"));
  EXPECT_EQ(read_file(state() / "state.json").find("swapped.example"), std::string::npos);
}

// A restore moves each file into place only through directories, and over
// files, of trusted owners: a certificate's directory made by them, or a
// file of theirs in a CA's directory, stops it before anything moves.
TEST_F(PlantedEntries, RestoreMovesNothingIntoWhatTheyPlanted) {
  auto backed_up = line("backup create -o " + shell_quote((dir_.path() / "archive" / "x").string()));
  ASSERT_EQ(backed_up.status, 0) << backed_up.err;
  const fs::path archive = fs::directory_iterator(dir_.path() / "archive")->path();
  const fs::path saved = dir_.path() / "saved";
  fs::copy(state(), saved, fs::copy_options::recursive);

  struct Case {
    const char* prepare;
    const char* script;
    const char* entry;
  };
  const Case cases[] = {
      {"rm -rf certs/002 && chmod 777 certs", "mkdir certs/002", "certs/002"},
      {"chmod 777 {ca} && rm {ca}/ca.crt", ": > {ca}/ca.crt && chmod 666 {ca}/ca.crt", "{ca}/ca.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(state());
    fs::copy(saved, state(), fs::copy_options::recursive);
    ASSERT_EQ(::chmod(state().c_str(), 0777), 0);
    as_root_in(state(), fill(c.prepare));
    plant(c.script);
    const std::string before = snapshot(state());

    PtySession session({"-s", state().string(), "-c", "backup restore " + shell_quote(archive.string())});
    session.wait_for("Is this backup encrypted?");
    session.type("n");
    session.wait_for("Continue with restore?");
    session.type("y");
    EXPECT_EQ(session.finish(), 1);
    EXPECT_NE(session.screen().find(refusal(c.entry, "it is")), std::string::npos) << session.screen();
    EXPECT_EQ(snapshot(state()), before);
  }
}

// A FIFO of theirs in place of a marker the shell reads at start-up is
// refused as theirs at once; the shell never waits for someone to open its
// other end. Each run is bounded: one that waits is killed and fails. An
// unfinished restore leaves nothing to read; a command's marker that
// cannot be acted on leaves reading open.
TEST_F(PlantedEntries, TheirFifoIsRefusedWithoutWaitingForAWriter) {
  for (const std::string entry : {"intent.pending", "restore.pending"}) {
    SCOPED_TRACE(entry);
    plant("mkfifo " + entry);
    Background shell(grelk_command({"-s", state().string(), "-c", "status"}));
    EXPECT_EQ(shell.finish(std::chrono::seconds(30)), entry == "intent.pending" ? 0 : 1) << shell.output();
    EXPECT_NE(shell.output().find(refusal(entry, "it is")), std::string::npos) << shell.output();
    fs::remove(state() / entry);
  }
}

// A state.json they swap for their link while a save is under way (after
// its owner was checked, before the previous state is kept as
// state.json.bak) is not what is kept: the backup does not become a link
// to what theirs leads to, nor does that file lose its mode.
TEST_F(PlantedEntries, AStateSwappedDuringASaveIsNotWhatIsKept) {
  if (testing::run({"strace", "-o", "/dev/null", "true"}).status != 0) GTEST_SKIP() << "strace cannot trace here";
  const fs::path secret = root_only() / "secret";
  ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
  const std::string previous = read_file(state() / "state.json");
  // The shell is stopped as it opens the new state's temporary file.
  auto shell = issue_stopped_at("openat", state() / "state.json.tmp");
  plant("ln -s \"$R/secret\" swapped && mv -f swapped state.json");
  resume(*shell);
  EXPECT_EQ(shell->finish(), 0) << shell->output();

  struct stat kept {};
  struct stat theirs {};
  ASSERT_EQ(::stat((state() / "state.json.bak").c_str(), &kept), 0);
  ASSERT_EQ(::stat(secret.c_str(), &theirs), 0);
  EXPECT_NE(kept.st_ino, theirs.st_ino);
  EXPECT_EQ(theirs.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(state() / "state.json.bak"), previous);
  EXPECT_FALSE(fs::is_symlink(state() / "state.json"));
}

// `security audit` reports what they planted below the top, their audit.log
// too, and `security harden` refuses it: it fails, and touches none of it.
TEST_F(PlantedEntries, AuditReportsAndHardenRefusesWhatTheyPlanted) {
  as_root_in(state(), fill("chmod 777 certs && " + std::string(kOpenCrls)));
  plant("mkdir certs/009 && ln -s \"$E\" crls/{ca} && : > audit.log && chmod 666 audit.log");
  const std::vector<std::string> refusals = {refusal("certs/009", "it is"),
                                             refusal("crls/{ca}", "it is a symbolic link"),
                                             refusal("audit.log", "it is")};

  auto audit = line("security audit");
  EXPECT_EQ(audit.status, 0) << audit.err;
  for (const auto& text : refusals) {
    EXPECT_NE(audit.out.find("[WARN] Permission error: " + text + "\n"), std::string::npos) << audit.out;
  }
  auto harden = line("security harden --user 65534 --group 65534");
  EXPECT_EQ(harden.status, 1) << harden.out;
  for (const auto& text : refusals) {
    EXPECT_NE(harden.out.find("[WARN] Permission error: " + text + "\n"), std::string::npos) << harden.out;
  }
  struct stat st {};
  ASSERT_EQ(::stat((state() / "audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::is_empty(evil()));
}

// As root, `security harden` hands the directory over entry by entry and
// never what the owner rule refuses: their link in place of the CA's key
// and their audit.log leading to root-only files keep their owner and are
// named, the command fails, and afterwards every command still refuses them
// (no backup archives what the key link leads to, no audit entry goes where
// the log link leads) and the audit still reports them.
TEST_F(PlantedEntries, HardenHandsOverNothingTheyPlanted) {
  testing::write_file(root_only() / "other", "root's other secret");
  ASSERT_EQ(::chmod((root_only() / "other").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((state() / ca_id_).c_str(), 0777), 0);
  plant("rm -f {ca}/ca.key && ln -s \"$R/secret\" {ca}/ca.key && rm -f audit.log && ln -s \"$R/other\" audit.log");
  const std::string roots = snapshot(root_only());
  const std::vector<std::string> refusals = {refusal("{ca}/ca.key", "it is a symbolic link"),
                                             refusal("audit.log", "it is a symbolic link")};

  auto harden = line("security harden --user root --group root");
  EXPECT_EQ(harden.status, 1) << harden.out;
  for (const auto& text : refusals) {
    EXPECT_NE(harden.out.find("[WARN] Ownership left unchanged: Permission error: " + text + "\n"), std::string::npos)
        << harden.out;
  }
  EXPECT_EQ(harden.out.find("[OK] Ownership set to"), std::string::npos) << harden.out;
  for (const fs::path& link : {state() / ca_id_ / "ca.key", state() / "audit.log"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << link;
    EXPECT_EQ(st.st_uid, 65534u) << link;
  }

  const fs::path archive = dir_.path() / "archive";
  auto backup = line("backup create -o " + shell_quote((archive / "x").string()));
  EXPECT_EQ(backup.status, 1) << backup.out;
  EXPECT_NE(backup.err.find(refusals[0]), std::string::npos) << backup.err;
  EXPECT_TRUE(!fs::exists(archive) || fs::is_empty(archive));
  auto revoke = line(fill("cert revoke 002 keyCompromise --admin-pfx {pfx}"));
  EXPECT_EQ(revoke.status, 1) << revoke.out;
  EXPECT_NE(revoke.err.find(refusals[1]), std::string::npos) << revoke.err;
  EXPECT_EQ(snapshot(root_only()), roots);

  auto audit = line("security audit");
  EXPECT_EQ(audit.status, 0) << audit.err;
  for (const auto& text : refusals) {
    EXPECT_NE(audit.out.find("[WARN] Permission error: " + text + "\n"), std::string::npos) << audit.out;
  }
}

// The operator's own links to another disk keep working: backups, certs and
// audit.log are written where they lead.
TEST_F(PlantedEntries, TheOperatorsOwnLinksAreFollowed) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "backups");
  fs::rename(state() / "certs", elsewhere / "certs");
  fs::create_symlink(elsewhere / "backups", state() / "backups");
  fs::create_symlink(elsewhere / "certs", state() / "certs");
  fs::create_symlink(elsewhere / "audit.log", state() / "audit.log");

  auto backup = line("backup create");
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_FALSE(fs::is_empty(elsewhere / "backups"));
  auto issued = line("cert issue -q --cn linked");
  EXPECT_EQ(issued.status, 0) << issued.err;
  EXPECT_TRUE(fs::exists(elsewhere / "certs" / "003" / "cert.key"));
  auto revoked = line("cert revoke 002 keyCompromise --admin-pfx " + shell_quote(admin_pfx().string()));
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_NE(read_file(elsewhere / "audit.log").find("\"target\":\"002\""), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(state() / "audit.log"));
}

// `security harden` as root hands the directory to another account; root
// still works in it, and a directory others could write into is closed.
TEST_F(PlantedEntries, RootKeepsWorkingInADirectoryHardenHandedOver) {
  ASSERT_EQ(::chmod((state() / "certs").c_str(), 0777), 0);
  auto hardened = line("security harden --user 65534 --group 65534");
  ASSERT_EQ(hardened.status, 0) << hardened.out << hardened.err;
  struct stat st {};
  ASSERT_EQ(::stat((state() / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((state() / "certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  for (const std::string& command : std::vector<std::string>{
           "cert issue -q --cn after-harden", "crl generate root", "backup create",
        "cert revoke 002 keyCompromise --admin-pfx " + shell_quote(admin_pfx().string())}) {
    SCOPED_TRACE(command);
    auto result = line(command);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  // Root's saves replaced state.json, keeping it the account's, so that
  // the account still starts the shell on it.
  ASSERT_EQ(::stat((state() / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto listed = testing::run({"setpriv", "--reuid=" + std::string(kOther), "--regid=" + std::string(kOther),
                              "--clear-groups", "env", "NO_COLOR=1", testing::shell_binary().string(), "-s",
                              state().string(), "-c", "cert list"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("after-harden"), std::string::npos) << listed.out;
}

// Every entry below `dir` (links not followed) that is not owned by uid and
// gid 65534, with its owner.
std::string not_the_accounts(const fs::path& dir) {
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_uid != 65534 || st.st_gid != 65534) {
      found += entry.path().string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + "\n";
    }
  }
  return found;
}

// After `security harden` handed the directory to the service account,
// whatever root's commands make there (a certificate's directory and key,
// a CA's directory, a CRL copy, a backup, the audit log, the saved state)
// is the account's, and the account's own commands then read and write
// all of it.
TEST_F(PlantedEntries, WhatRootMakesInTheAccountsDirectoryIsTheAccounts) {
  auto hardened = line("security harden --user nobody --group nogroup");
  ASSERT_EQ(hardened.status, 0) << hardened.out << hardened.err;
  fs::remove(state() / "audit.log");  // made anew by the revocation
  for (const std::string& command :
       {std::string("cert issue -q --cn by-root"), std::string("ca init -q --cn 'Second Root'"),
        std::string("crl generate root"), std::string("backup create"),
        "cert revoke 002 keyCompromise --admin-pfx " + shell_quote(admin_pfx().string())}) {
    SCOPED_TRACE("root: " + command);
    auto result = line(command);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  EXPECT_EQ(not_the_accounts(state()), "");

  // Root restores what it backed up: what the restore puts back is the
  // account's too.
  const fs::path archive = dir_.path() / "restored.tar.gz";
  for (const auto& entry : fs::directory_iterator(state() / "backups")) fs::copy_file(entry.path(), archive);
  {
    PtySession session({"-s", state().string(), "-c", "backup restore " + shell_quote(archive.string())});
    session.wait_for("Is this backup encrypted?");
    session.type("n");
    session.wait_for("Continue with restore?");
    session.type("y");
    EXPECT_EQ(session.finish(), 0) << session.screen();
  }
  EXPECT_EQ(not_the_accounts(state()), "");

  for (const std::string command : {"backup create", "cert list", "crl generate root"}) {
    SCOPED_TRACE("the account: " + command);
    auto result = testing::run(as_user(kOther, grelk_command({"-s", state().string(), "-c", command})));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
  }
  EXPECT_EQ(not_the_accounts(state()), "");
}

// A file the account may not read (left by root before it gave what it
// makes away) is named by the command that needs it.
TEST_F(PlantedEntries, AFileTheAccountCannotReadIsNamed) {
  auto hardened = line("security harden --user nobody --group nogroup");
  ASSERT_EQ(hardened.status, 0) << hardened.out << hardened.err;
  const fs::path key = state() / "certs" / "002" / "cert.key";
  ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
  auto backup = testing::run(as_user(kOther, grelk_command({"-s", state().string(), "-c", "backup create"})));
  EXPECT_EQ(backup.status, 1) << backup.out;
  EXPECT_NE(backup.err.find("Backup failed: IO error: Failed to read " + key.string() +
                            ": Permission denied (os error 13)"),
            std::string::npos)
      << backup.err;
}

// Where root cannot give what it makes to the account (here a user
// namespace that maps root alone, so the account's id is not there to give
// to), the command fails naming the entry before anything is recorded, and
// leaves nothing it made.
TEST_F(PlantedEntries, WhatRootCannotGiveAwayFailsTheCommand) {
  if (testing::run({"unshare", "-U", "--map-user=0", "--map-group=0", "true"}).status != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  auto hardened = line("security harden --user nobody --group nogroup");
  ASSERT_EQ(hardened.status, 0) << hardened.out << hardened.err;
  // Root there holds no right over the account's entries: it works in them
  // as anyone may.
  as_root_in(state(), "chmod -R a+rwX .");
  // A revocation's audit log is made before the revocation is recorded.
  fs::remove(state() / "audit.log");
  const std::string before = snapshot(state());
  struct Case {
    std::string command;
    const char* entry;  // the first the command makes
  };
  const Case cases[] = {
      {"cert issue -q --cn not-given", "intent.pending"},
      {"crl generate root", "intent.pending"},
      {"cert revoke 002 keyCompromise --admin-pfx " + shell_quote(admin_pfx().string()), "audit.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> words = {"unshare", "-U", "--map-user=0", "--map-group=0", "env", "GRELK_ADMIN_PASSWORD=pw"};
    for (const std::string& word : grelk_command({"-s", state().string(), "-c", c.command})) words.push_back(word);
    auto result = testing::run(words);
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find("Cannot give " + (state() / c.entry).string() +
                              " to uid 65534, gid 65534, who own the state directory: Invalid argument"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(snapshot(state()), before);
  }
}

}  // namespace
}  // namespace grelk::e2e
