// test-labels: e2e
// Root working in a state directory that `security harden` handed to a
// service account (nobody): nothing the account made leads root outside
// it. The account's symbolic links out of the state directory, at
// audit.log, crls/<ca>, a CRL copy and backups, are refused by root's
// commands, naming the link, and nothing outside is read or written. A file
// hard-linked in from outside (planted as root here, so that the kernel's
// protected_hardlinks need not be off) is named and left alone by harden
// and audit, and neither archived nor written by root. Root's own link to
// another directory keeps its owner through harden and keeps working; one
// an earlier harden handed over is refused with the way to take it back.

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
    all += entry.path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
    if (entry.is_regular_file()) all += " " + std::to_string(std::hash<std::string>{}(read_file(entry.path())));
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

  // `script` run by the account in the state directory, with $R root's
  // directory and $C the CA's id.
  testing::CommandResult as_account(const std::string& script) {
    return testing::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                         "set -e\ncd " + shell_quote(state().string()) + "\nR=" + shell_quote(root_only().string()) +
                             "\nC=" + shell_quote(ca_id_) + "\n" + script});
  }

  // `script` run by root in the state directory, with $O a file outside it.
  void as_root(const std::string& script) {
    auto ran = testing::run({"sh", "-c", "set -e\ncd " + shell_quote(state().string()) + "\nO=" +
                                             shell_quote(outside().string()) + "\nC=" + shell_quote(ca_id_) + "\n" +
                                             script});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  fs::path outside() const { return dir_.path() / "outside-file"; }

  std::string leads_outside(const std::string& entry) const {
    const std::string path = (state() / entry).string();
    return "Refusing to use " + path + ": it is a symbolic link owned by uid 65534 that leads outside the state " +
           "directory (if it is your own, take it back with: chown -h 0 " + path + ")";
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

// Root's link at backups to another directory, made before the harden.
class OperatorsLink : public AccountLinks {
 protected:
  void prepare() override {
    fs::create_directory(elsewhere());
    fs::create_directory_symlink(elsewhere(), state() / "backups");
  }
  fs::path elsewhere() const { return dir_.path() / "elsewhere"; }
};

TEST_F(OperatorsLink, StaysRootsThroughHardenAndKeepsWorking) {
  EXPECT_EQ(owner_of(state() / "backups"), 0u);
  auto backup = line("backup create");
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_FALSE(fs::is_empty(elsewhere()));

  // As an earlier harden handed it over: refused, saying how to take it
  // back, and working again once that is done.
  ASSERT_EQ(::lchown((state() / "backups").c_str(), kAccount, kAccount), 0);
  fs::remove_all(elsewhere());
  fs::create_directory(elsewhere());
  auto refused = line("backup create");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find(leads_outside("backups")), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::is_empty(elsewhere()));
  ASSERT_EQ(testing::run({"chown", "-h", "0", (state() / "backups").string()}).status, 0);
  auto again = line("backup create");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::is_empty(elsewhere()));
}

}  // namespace
}  // namespace grelk::e2e
