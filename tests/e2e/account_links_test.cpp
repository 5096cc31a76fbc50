// test-labels: e2e
// Root working in a state directory that `security harden` handed to a
// service account (nobody): no link there leads root outside it, whoever
// made it, since the account can move every one. The account's symbolic
// links out of the state directory, at audit.log, crls/<ca>, a CRL copy
// and backups, and root's own links, where they were made or where the
// account moved them, are refused by root's commands, naming the link, and
// nothing outside is read or written; the account's own commands follow
// them. A file hard-linked in from outside (planted as root here, so that
// the kernel's protected_hardlinks need not be off) is named and left
// alone by harden and audit, however harden reaches it and wherever it is
// moved during harden's walk, and neither archived nor written by root.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr uid_t kAccount = 65534;

std::string ca_id_of(const std::string& out) {
  std::smatch match;
  return std::regex_search(out, match, std::regex("CA ID: +(\\S+)")) ? match[1].str() : std::string();
}

// True when a backup archive lies anywhere below `dir` (no link followed).
bool holds_backup(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("grelk_backup_")) return true;
  }
  return false;
}

// Every name below `dir` with its owner, mode and a digest of its bytes.
std::string snapshot(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    all.append(entry.path().string()).append(" ").append(std::to_string(st.st_uid));
    all.append(" ").append(std::to_string(st.st_mode));
    if (entry.is_regular_file()) {
      all.append(" ").append(std::to_string(std::hash<std::string>{}(read_file(entry.path()))));
    }
    all += "\n";
  }
  return all;
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// A state with a CA, an administrator's credential (packed by openssl,
// kept outside), a certificate 002 to revoke and the CA's first CRL, handed
// to nobody by `security harden` run as root. `root_only` is a directory
// only root may enter, holding a file only root may read.
class AccountLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a state directory to an account needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    auto made = line("ca init -q --cn 'Account Root'\n"
                     "cert issue -q --cn ops-admin --profile admin\n"
                     "cert issue -q --cn victim\n"
                     "crl generate root\n",
                     true);
    ASSERT_EQ(made.status, 0) << made.err;
    ca_id_ = ca_id_of(made.out);
    ASSERT_FALSE(ca_id_.empty()) << made.out;
    const fs::path certs = state() / "certs" / "001";
    auto packed = testing::run({"openssl", "pkcs12", "-export", "-inkey", (certs / "cert.key").string(), "-in",
                                (certs / "cert.crt").string(), "-out", admin_pfx().string(), "-passout", "pass:pw"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::create_directory(root_only());
    ASSERT_EQ(::chmod(root_only().c_str(), 0700), 0);
    testing::write_file(root_only() / "secret", "root's secret");
    ASSERT_EQ(::chmod((root_only() / "secret").c_str(), 0600), 0);
    fs::create_directory(disk());
    testing::write_file(disk() / "other-ca-backup.tar.gz", "another CA's keys");
    ASSERT_EQ(::chmod((disk() / "other-ca-backup.tar.gz").c_str(), 0600), 0);
    ASSERT_EQ(::chown(disk().c_str(), kAccount, kAccount), 0);
    prepare();
    auto hardened = line("security harden --user nobody --group nogroup");
    ASSERT_EQ(hardened.status, 0) << hardened.out << hardened.err;
    ASSERT_EQ(owner_of(state()), kAccount);
    auto probe = as_account("test -w " + shell_quote(state().string()));
    if (probe.status != 0) GTEST_SKIP() << "cannot act as the account here: " << probe.err;
  }

  // What a test sets up before the harden.
  virtual void prepare() {}

  fs::path state() const { return dir_.path() / "state"; }
  fs::path admin_pfx() const { return dir_.path() / "admin.pfx"; }
  fs::path root_only() const { return dir_.path() / "root-only"; }

  testing::CommandResult line(const std::string& command, bool as_input = false) {
    if (as_input) return run_grelk({"-s", state().string()}, command, {"GRELK_ADMIN_PASSWORD=pw"});
    return run_grelk({"-s", state().string(), "-c", command}, "", {"GRELK_ADMIN_PASSWORD=pw"});
  }

  // The shell run by the account.
  testing::CommandResult account_line(const std::string& command) {
    std::vector<std::string> words = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string& word : grelk_command({"-s", state().string(), "-c", command})) words.push_back(word);
    return testing::run(words);
  }

  // The variables of the scripts below: $R root's directory, $O a file
  // outside, $D a directory outside that the account may write into, $C
  // the CA's id.
  std::string variables() const {
    return "R=" + shell_quote(root_only().string()) + "\nO=" + shell_quote(outside().string()) +
           "\nD=" + shell_quote(disk().string()) + "\nC=" + shell_quote(ca_id_) + "\n";
  }
  // `script` run by the account in the state directory.
  testing::CommandResult as_account(const std::string& script) {
    return testing::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                         "set -e\ncd " + shell_quote(state().string()) + "\n" + variables() + script});
  }
  // `script` run by root in the state directory.
  void as_root(const std::string& script) {
    auto ran = testing::run({"sh", "-c", "set -e\ncd " + shell_quote(state().string()) + "\n" + variables() + script});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  fs::path outside() const { return dir_.path() / "outside-file"; }
  fs::path disk() const { return dir_.path() / "disk"; }

  // The refusal of the link at `entry`, owned by `owner`.
  std::string leads_outside(const std::string& entry, uid_t owner = kAccount) const {
    return "Refusing to use " + (state() / entry).string() + ": it is a symbolic link owned by uid " +
           std::to_string(owner) + " that leads outside the state directory, which uid 65534 owns; run the shell " +
           "as uid 65534, or give the command a path outside the state directory (for example `backup create -o " +
           "<dir>`)";
  }
  std::string linked_in(const std::string& entry) const {
    return "Refusing to use " + (state() / entry).string() +
           ": it has 2 links and is owned by uid 0, not by the owner of the state directory: a file linked in from "
           "elsewhere";
  }
  // Named by harden and audit: a file of three links, two of them inside.
  std::string left_alone(const std::string& entry) const {
    return (state() / entry).string() +
           " is linked in from outside the state directory (3 links, 2 inside it): its owner and mode are left as "
           "they are";
  }

  // The state directory as SetUp left it (owners kept), and put back.
  void save() {
    ASSERT_EQ(testing::run({"cp", "-a", state().string(), saved().string()}).status, 0);
  }
  void put_back() {
    fs::remove_all(state());
    ASSERT_EQ(testing::run({"cp", "-a", saved().string(), state().string()}).status, 0);
  }
  fs::path saved() const { return dir_.path() / "saved"; }

  // {ca} the CA's id, {pfx} the administrator's credential.
  std::string fill(std::string text) const {
    for (auto at = text.find("{ca}"); at != std::string::npos; at = text.find("{ca}")) text.replace(at, 4, ca_id_);
    if (const auto at = text.find("{pfx}"); at != std::string::npos) {
      text.replace(at, 5, shell_quote(admin_pfx().string()));
    }
    return text;
  }

  // Root's `command` fails with `refusal`, and neither the state nor
  // anything outside changes, nor is a backup made.
  void expect_refused(const std::string& command, const std::string& refusal) {
    const std::string roots = snapshot(root_only());
    const std::string outside_file = fs::exists(outside()) ? read_file(outside()) : "";
    const std::string state_file = read_file(state() / "state.json");
    auto result = line(fill(command));
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(root_only()), roots);
    EXPECT_EQ(fs::exists(outside()) ? read_file(outside()) : "", outside_file);
    // Compared without printing: it holds the keys.
    EXPECT_TRUE(read_file(state() / "state.json") == state_file) << "the state changed";
    EXPECT_FALSE(holds_backup(state())) << "a backup was made";
  }

  TempDir dir_;
  std::string ca_id_;
};

struct AccountLink {
  const char* what;
  const char* plant;  // run by the account in the state directory; $R is root's directory
  const char* line;   // run by root
  const char* entry;  // the link named
};

constexpr const char* kRevoke = "cert revoke 002 keyCompromise --admin-pfx {pfx}";

constexpr AccountLink kAccountLinks[] = {
    {"audit.log to a root-only file, backed up", "ln -s \"$R/secret\" audit.log", "backup create", "audit.log"},
    {"audit.log to a root-only file, revoked", "ln -s \"$R/secret\" audit.log", kRevoke, "audit.log"},
    {"audit.log to a new file in root's directory", "ln -s \"$R/created\" audit.log", kRevoke, "audit.log"},
    {"crls/<ca> to root's directory, generated into", "rm -rf crls/$C && ln -s \"$R\" crls/$C", "crl generate root",
     "crls/{ca}"},
    {"crls/<ca> to root's directory, backed up", "rm -rf crls/$C && ln -s \"$R\" crls/$C", "backup create",
     "crls/{ca}"},
    {"a CRL copy to a root-only file", "rm crls/$C/crl-1.der && ln -s \"$R/secret\" crls/$C/crl-1.der",
     "backup create", "crls/{ca}/crl-1.der"},
    // Past the state directory on the way, though it climbs back in.
    {"backups climbing out and back", "mkdir backups.real && ln -s ../state/backups.real backups", "backup create",
     "backups"},
    {"backups to root's directory", "ln -s \"$R\" backups", "backup create", "backups"},
};

TEST_F(AccountLinks, TheAccountsLinksOutOfTheStateDirectoryAreRefused) {
  save();
  for (const AccountLink& c : kAccountLinks) {
    SCOPED_TRACE(c.what);
    put_back();
    auto planted = as_account(c.plant);
    ASSERT_EQ(planted.status, 0) << planted.err;
    expect_refused(c.line, leads_outside(fill(c.entry)));
  }
}

// Root's file outside, hard-linked in at two names, stays root's and keeps
// its mode; the state.json/state.json.bak pair a failed save leaves is one
// file with two links too, both inside, and is handed over.
TEST_F(AccountLinks, HardenAndAuditNameAFileLinkedInAndLeaveIt) {
  testing::write_file(outside(), "root's, outside");
  ASSERT_EQ(::chmod(outside().c_str(), 0666), 0);
  as_root("ln \"$O\" certs/planted && rm certs/001/cert.key && ln \"$O\" certs/001/cert.key && "
          "rm -f state.json.bak && ln state.json state.json.bak");

  auto audit = line("security audit");
  EXPECT_EQ(audit.status, 0) << audit.err;
  auto harden = line("security harden --user 4242 --group 4242");
  EXPECT_EQ(harden.status, 1) << harden.out;
  for (const std::string entry : {"certs/planted", "certs/001/cert.key"}) {
    EXPECT_NE(audit.out.find("[WARN] " + left_alone(entry) + "\n"), std::string::npos) << audit.out;
    EXPECT_NE(harden.out.find("[WARN] " + left_alone(entry) + "\n"), std::string::npos) << harden.out;
  }
  struct stat st {};
  ASSERT_EQ(::stat(outside().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // The pair is handed over, and the rest of the directory with it.
  EXPECT_EQ(harden.out.find("Ownership left unchanged"), std::string::npos) << harden.out;
  for (const std::string name : {"state.json", "state.json.bak"}) {
    EXPECT_EQ(audit.out.find("/" + name + " is linked in"), std::string::npos) << audit.out;
    EXPECT_EQ(harden.out.find("/" + name + " is linked in"), std::string::npos) << harden.out;
  }
  for (const char* handed : {"", "state.json", "state.json.bak", "certs", "certs/002/cert.key"}) {
    EXPECT_EQ(owner_of(state() / handed), 4242u) << handed;
  }
}

// Root's file outside, hard-linked in and reached by harden through the
// account's link inside (at audit.log, at state.json), keeps its mode: the
// link count is read on the file about to change, however it was reached.
TEST_F(AccountLinks, HardenLeavesAFileLinkedInThatTheAccountsLinkLeadsTo) {
  save();
  struct Case {
    const char* entry;  // where the account's link stands
    const char* plant;  // root's file outside
    const char* link;   // the account's link
    mode_t mode;        // of the file outside
  };
  const Case cases[] = {
      {"audit.log", "printf x > \"$O\"", "rm -f audit.log && ln -s crls/$C/h audit.log", 0666},
      {"state.json", "cp state.json \"$O\"", "ln -s crls/$C/h s.tmp && mv -f s.tmp state.json", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    put_back();
    fs::remove(outside());
    as_root(c.plant + std::string(" && ln \"$O\" crls/$C/h"));
    ASSERT_EQ(::chmod(outside().c_str(), c.mode), 0);
    auto linked = as_account(c.link);
    ASSERT_EQ(linked.status, 0) << linked.err;

    auto harden = line("security harden --user nobody --group nogroup");
    EXPECT_EQ(harden.status, 1) << harden.out;
    EXPECT_NE(harden.out.find("[WARN] " + (state() / c.entry).string() +
                              " is linked in from outside the state directory (2 links, 1 inside it): its owner and "
                              "mode are left as they are\n"),
              std::string::npos)
        << harden.out;
    struct stat st {};
    ASSERT_EQ(::stat(outside().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// A name moved during harden's walk from a directory the walk has passed
// into one it has not reached (by a preloaded test library, as the account
// would, watching the directories), so that the walk meets root's file at
// both names and finds no link outside: the file still has one, read as
// harden is about to change it, and keeps its owner and mode.
TEST_F(AccountLinks, HardenLeavesAFileMovedDuringItsWalk) {
  testing::write_file(outside(), "root's, outside");
  ASSERT_EQ(::chmod(outside().c_str(), 0666), 0);
  auto made = as_account("mkdir certs/900 certs/901");
  ASSERT_EQ(made.status, 0) << made.err;
  as_root("ln \"$O\" certs/900/cert.key");
  const std::string between = (state() / "certs" / "900").string() + ":" + (state() / "certs" / "901").string();

  // As the kill rows preload theirs: the sanitizer lets the library be,
  // and leaves out its leak check.
  const std::vector<std::string> moving = {"LD_PRELOAD=" GRELK_MOVED_DURING_WALK,
                                           "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
                                           "GRELK_MOVED_NAME=cert.key", "GRELK_MOVED_BETWEEN=" + between};
  auto harden = run_grelk({"-s", state().string(), "-c", "security harden --user nobody --group nogroup"}, "", moving);
  EXPECT_EQ(harden.status, 1) << harden.out;
  // Met at both names (the move took place during the walk), and named at
  // the second.
  const std::string left = "/cert.key has 2 links (2 met inside the state directory): its owner and mode are left "
                           "as they are\n";
  const auto named = [&](const char* dir) {
    return harden.out.find("[WARN] " + (state() / "certs" / dir).string() + left) != std::string::npos;
  };
  EXPECT_TRUE(named("900") || named("901")) << harden.out;
  struct stat st {};
  ASSERT_EQ(::stat(outside().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(AccountLinks, RootNeitherArchivesNorWritesAFileLinkedIn) {
  testing::write_file(outside(), "root's, outside");
  ASSERT_EQ(::chmod(outside().c_str(), 0600), 0);
  save();
  struct Case {
    const char* plant;
    const char* line;
    const char* entry;
  };
  const Case cases[] = {
      {"ln \"$O\" audit.log", "backup create", "audit.log"},
      {"ln \"$O\" crls/$C/crl-7.der", "backup create", "crls/{ca}/crl-7.der"},
      {"ln \"$O\" audit.log", kRevoke, "audit.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    put_back();
    as_root(c.plant);
    expect_refused(c.line, linked_in(fill(c.entry)));
  }
}

// Root's links, moved by the account: its link to another disk at backups
// put in place of certs, and its relative link moved into crls/<ca>, where
// it leads to the account's own link out. Root's commands refuse them,
// naming the link that leads out, and nothing beyond is read into an
// archive or written; the account's own commands follow the same links, as
// far as the kernel lets it.
TEST_F(AccountLinks, RootsLinksTheAccountMovedLeadOnlyTheAccountOut) {
  ASSERT_EQ(::mkdir((dir_.path() / "bkdisk").c_str(), 0755), 0);
  save();
  struct Case {
    const char* what;
    const char* link;      // made by root in the state directory
    const char* moved;     // by the account
    const char* line;      // run by root
    const char* refused;   // the link named
    uid_t owner;           // its owner
    const char* own;       // the account's change before its own run
    const char* own_line;  // run by the account
    const char* made;      // what that run makes beyond the links, in $D
  };
  const Case cases[] = {
      {"root's link to another disk, in place of certs", "ln -s \"$D\" backups",
       "mv certs certs.real && mv backups certs", "backup create", "certs", 0, "true",
       "cert issue -q --cn by-account", "003/cert.key"},
      {"root's relative link, moved into crls/<ca> beside the account's link out", "ln -s ../bkdisk backups",
       "rm -rf crls/$C && mv backups crls/$C && ln -s \"$R\" bkdisk", "crl generate root", "bkdisk", kAccount,
       "ln -sfn \"$D\" bkdisk", "crl generate root", "crl-3.der"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_back();
    as_root(c.link);
    auto moved = as_account(c.moved);
    ASSERT_EQ(moved.status, 0) << moved.err;
    const std::string disk_before = snapshot(disk());
    expect_refused(c.line, leads_outside(c.refused, c.owner));
    EXPECT_EQ(snapshot(disk()), disk_before);

    auto changed = as_account(c.own);
    ASSERT_EQ(changed.status, 0) << changed.err;
    auto own = account_line(c.own_line);
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_TRUE(fs::exists(disk() / c.made)) << snapshot(disk());
  }
}

// Root's link at backups to another directory, made before the harden.
class OperatorsLink : public AccountLinks {
 protected:
  void prepare() override {
    fs::create_directory(elsewhere());
    fs::create_directory_symlink(elsewhere(), state() / "backups");
  }
  fs::path elsewhere() const { return dir_.path() / "elsewhere"; }
};

// Harden leaves the link root's. Root's commands, the audit too, refuse
// it, and so they do when an earlier harden handed it to the account and
// after `chown -h` gave it back; the account's commands follow it.
TEST_F(OperatorsLink, StaysRootsThroughHardenAndKeepsWorking) {
  EXPECT_EQ(owner_of(state() / "backups"), 0u);
  for (const uid_t owner : {0u, kAccount, 0u}) {
    SCOPED_TRACE(owner);
    ASSERT_EQ(::lchown((state() / "backups").c_str(), owner, owner), 0);
    auto refused = line("backup create");
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find(leads_outside("backups", owner)), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_empty(elsewhere()));
  }
  auto audit = line("security audit");
  EXPECT_NE(audit.out.find("[WARN] Permission error: " + leads_outside("backups", 0) + "\n"), std::string::npos)
      << audit.out;

  ASSERT_EQ(::chown(elsewhere().c_str(), kAccount, kAccount), 0);
  auto backup = account_line("backup create");
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_FALSE(fs::is_empty(elsewhere()));
}

}  // namespace
}  // namespace grelk::e2e
