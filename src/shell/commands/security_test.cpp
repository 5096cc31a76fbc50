/*
 * Tests `security audit` and `security harden` through run_handler on a fixture state directory,
 * checking both the printed lines and the file modes left behind. Fixture helpers add CA records
 * with key files at chosen modes, and give the line and issue count that depend on running as
 * root, so the same expectations hold for root and non-root runs. Tests that plant another user's
 * entries need root and skip otherwise. They check that neither command acts through a link, a
 * planted entry or an escaping CA id outside the state directory, and that harden runs every step
 * but fails when any step did.
 */
#include "shell/commands/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/commands/command_test_support.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::StateFixture;

class SecurityCommand : public StateFixture {
 protected:
  // A CA record whose key file lies at <state>/<id>/ca.key with `mode`.
  void add_ca_with_key(const std::string& id, const std::string& common_name, mode_t mode) {
    // The record is added before the key file is written. A fatal assertion in a helper returns
    // only from the helper, so the test goes on.
    StoredCa ca;
    ca.id = id;
    ca.common_name = common_name;
    ASSERT_TRUE(state().add_ca(ca));
    write_with_mode(state_dir() / id / "ca.key", mode);
  }
  // Parents are created first, and the mode is set with chmod after writing, so the umask does not
  // affect the mode the test relies on.
  static void write_with_mode(const fs::path& path, mode_t mode) {
    fs::create_directories(path.parent_path());
    grelk::testing::write_file(path, "key");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Mirrors the audit's last check, on the effective user id.
  static std::string root_line() {
    return ::geteuid() == 0 ? "[WARN] Running as root - consider using a dedicated service account\n"
                            : "[OK] Not running as root\n";
  }
  // The root warning counts as one more issue.
  static int root_issues() { return ::geteuid() == 0 ? 1 : 0; }
};

TEST_F(SecurityCommand, SubcommandIsRequiredAndExact) {
  // No words gives a missing-argument error, and subcommands match case by case.
  EXPECT_EQ(run_handler(cmd_security, {}).error(), "Missing argument: subcommand (audit, harden)");
  EXPECT_EQ(run_handler(cmd_security, {"AUDIT"}).error(), "Unknown command: security AUDIT");
}

TEST_F(SecurityCommand, AuditReportsEachKindOfFileByItsRule) {
  // 0755 has world bits set, so the audit warns. A key passes when its mode masked with 0577 is
  // exactly 0400: 0600 and 0400 pass, while 0700 gives 0500, 0640 gives 0440 and 0604 gives 0404,
  // so those three are flagged.
  ASSERT_EQ(::chmod(state_dir().c_str(), 0755), 0);
  // Listed by common name: Alpha, Bravo, ...
  add_ca_with_key("e", "Echo", 0700);
  add_ca_with_key("a", "Alpha", 0600);
  add_ca_with_key("b", "Bravo", 0400);
  add_ca_with_key("c", "Charlie", 0640);
  add_ca_with_key("d", "Delta", 0604);
  // Foxtrot has no directory or key, so it adds no line at all.
  StoredCa keyless;
  keyless.id = "f";
  keyless.common_name = "Foxtrot";
  ASSERT_TRUE(state().add_ca(keyless));
  // state.json has group and other bits and is flagged. The backup at 0600 is silent, since
  // correct state files print no OK line.
  ASSERT_EQ(::chmod((state_dir() / "state.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((state_dir() / "state.json.bak").c_str(), 0600), 0);
  // Anyone who may write the audit log may append to it or cut it short.
  write_with_mode(state_dir() / "audit.log", 0664);
  // 001's key at 0644 is flagged and 002's at 0600 passes. The stray file is no directory, so the
  // certs loop skips it.
  write_with_mode(state_dir() / "certs" / "001" / "cert.key", 0644);
  write_with_mode(state_dir() / "certs" / "002" / "cert.key", 0600);
  grelk::testing::write_file(state_dir() / "certs" / "stray-file", "");
  // Directories others can write into; group-writable ones are not reported.
  ASSERT_EQ(::chmod((state_dir() / "certs").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((state_dir() / "certs" / "002").c_str(), 0703), 0);
  ASSERT_EQ(::chmod((state_dir() / "a").c_str(), 0775), 0);

  // The extra word after `audit` does not make the command fail.
  auto run = run_handler(cmd_security, {"audit", "ignored"});
  ASSERT_TRUE(run.result);
  const std::string dir = state_dir().string();
  // The order is state directory, CA keys, state files, audit log, open directories, then issued
  // keys. The nine issues are the directory, three CA keys, state.json, audit.log, two directories
  // and one issued key.
  EXPECT_EQ(run.out, "\nSecurity Audit\n" + std::string(40, '=') + "\n\nScanning: " + dir +
                         "\n\n"
                         "[WARN] State directory is world-accessible (mode: 755)\n"
                         "[OK] ca.key permissions OK (600)\n"
                         "[OK] ca.key permissions OK (400)\n"
                         "[WARN] " + dir + "/c/ca.key has insecure permissions (640, should be 600)\n"
                         "[WARN] " + dir + "/d/ca.key has insecure permissions (604, should be 600)\n"
                         "[WARN] " + dir + "/e/ca.key has insecure permissions (700, should be 600)\n"
                         "[WARN] " + dir + "/state.json has insecure permissions (644, should be 600)\n"
                         "[WARN] " + dir + "/audit.log is writable by group or others (mode: 664, should be 644)\n"
                         "[WARN] " + dir + "/certs is writable by others (mode: 777)\n"
                         "[WARN] " + dir + "/certs/002 is writable by others (mode: 703)\n"
                         "[WARN] " + dir + "/certs/001/cert.key has insecure permissions (644)\n" +
                         root_line() + "\n[!] " + std::to_string(9 + root_issues()) +
                         " issue(s) found. Run 'security harden' to fix.\n\n");
}

// Harden sets right every permission the audit flags, and the audit then
// finds nothing but a run as root.
TEST_F(SecurityCommand, HardenSetsRightEveryPermissionTheAuditFlags) {
  // Harden sets the state directory to 750 whatever its mode was.
  ASSERT_EQ(::chmod(state_dir().c_str(), 0777), 0);
  add_ca_with_key("a", "Alpha", 0644);
  StoredCa second;
  second.id = "b";
  second.common_name = "Bravo";
  ASSERT_TRUE(state().add_ca(second));  // state.json.bak exists from here on
  ASSERT_EQ(::chmod((state_dir() / "state.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((state_dir() / "state.json.bak").c_str(), 0664), 0);
  write_with_mode(state_dir() / "audit.log", 0666);
  write_with_mode(state_dir() / "certs" / "001" / "cert.key", 0644);
  // 0400 already passes the key rule, so harden neither prints nor changes this key.
  write_with_mode(state_dir() / "certs" / "002" / "cert.key", 0400);
  // Directories keep their bits masked with 07755: 0777 and 0757 both become 0755.
  ASSERT_EQ(::chmod((state_dir() / "certs").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((state_dir() / "certs" / "001").c_str(), 0757), 0);

  // As root the tree is handed over; to nobody here, by number, so the test
  // needs no account of its own.
  auto run = run_handler(cmd_security, {"harden", "--user", "65534", "--group", "65534"});
  ASSERT_TRUE(run.result) << run.error();
  std::string expected = "\nSecurity Hardening\n" + std::string(40, '=') + "\n\n";
  if (::geteuid() != 0) expected += "Warning: Not running as root. Some operations may fail.\n\n";
  expected +=
      "Applying security hardening...\n  User:  65534\n  Group: 65534\n\n"
      "[OK] State directory permissions set to 750\n"
      "[OK] ca.key permissions set to 600\n"
      "[OK] state.json permissions set to 600\n"
      "[OK] state.json.bak permissions set to 600\n"
      "[OK] audit.log permissions set to 644\n"
      "[OK] certs permissions set to 755\n"
      "[OK] certs/001 permissions set to 755\n"
      "[OK] certs/001/cert.key permissions set to 600\n";
  // Ownership is handed over only when running as root.
  if (::geteuid() == 0) expected += "[OK] Ownership set to 65534:65534\n";
  expected += "\nHardening complete.\n\n";
  EXPECT_EQ(run.out, expected);

  EXPECT_EQ(file_mode(state_dir()), 0750u);
  EXPECT_EQ(file_mode(state_dir() / "a" / "ca.key"), 0600u);
  EXPECT_EQ(file_mode(state_dir() / "state.json"), 0600u);
  EXPECT_EQ(file_mode(state_dir() / "state.json.bak"), 0600u);
  EXPECT_EQ(file_mode(state_dir() / "audit.log"), 0644u);
  EXPECT_EQ(file_mode(state_dir() / "certs"), 0755u);
  EXPECT_EQ(file_mode(state_dir() / "certs" / "001"), 0755u);
  EXPECT_EQ(file_mode(state_dir() / "certs" / "001" / "cert.key"), 0600u);
  EXPECT_EQ(file_mode(state_dir() / "certs" / "002" / "cert.key"), 0400u);
  // As root, ownership reaches down to a key two directories below certs.
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((state_dir() / "certs" / "001" / "cert.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }

  auto audit = run_handler(cmd_security, {"audit"});
  // If there is no warning at all, both searches return npos and compare equal. Otherwise the
  // first warning must be the root one.
  EXPECT_EQ(audit.out.find("[WARN]"), audit.out.rfind("[WARN] Running as root")) << audit.out;
}

// Neither the audit nor harden goes through a link among the keys, nor
// into a CA directory another user planted: harden changes nothing outside
// and says it could not do everything.
TEST_F(SecurityCommand, NothingIsChangedThroughALinkOrAPlantedEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's entry needs root";
  // A directory beside the state directory, whose files must keep their modes.
  const fs::path outside = state_dir().parent_path() / "outside";
  write_with_mode(outside / "ca.key", 0644);
  write_with_mode(outside / "cert.key", 0644);
  StoredCa planted;
  planted.id = "a";
  planted.common_name = "Alpha";
  ASSERT_TRUE(state().add_ca(planted));
  // A link owned by uid 65534 stands in for CA `a`, so the owner rule refuses it.
  fs::create_symlink(outside, state_dir() / "a");
  ASSERT_EQ(::lchown((state_dir() / "a").c_str(), 65534, 65534), 0);
  fs::create_directories(state_dir() / "certs" / "001");
  // The key path is a link to an outside file. Opened without following, the link itself is
  // examined and flagged.
  fs::create_symlink(outside / "cert.key", state_dir() / "certs" / "001" / "cert.key");

  const std::string dir = state_dir().string();
  const std::string refusal = "Permission error: Refusing to use " + dir +
                              "/a: it is a symbolic link owned by uid 65534, not by this user, root or the owner of "
                              "the state directory\n";
  auto audit = run_handler(cmd_security, {"audit"});
  EXPECT_NE(audit.out.find("[WARN] " + refusal), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("[WARN] " + dir + "/certs/001/cert.key is a symbolic link\n"), std::string::npos)
      << audit.out;

  auto run = run_handler(cmd_security, {"harden", "--user", "65534", "--group", "65534"});
  ASSERT_FALSE(run.result);
  // The three failures are the refused link at `a`, the linked issued key, and the ownership left
  // unchanged on that link.
  EXPECT_EQ(run.error(), "Security hardening incomplete: 3 step(s) failed");
  EXPECT_NE(run.out.find("[WARN] " + refusal), std::string::npos) << run.out;
  // Their link keeps its owner.
  EXPECT_NE(run.out.find("[WARN] Ownership left unchanged: " + refusal +
                         "[WARN] Ownership set to 65534:65534 except where named above\n"),
            std::string::npos)
      << run.out;
  struct stat st {};
  // lstat reads the link itself, showing it kept its owner.
  ASSERT_EQ(::lstat((state_dir() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(run.out.find("[WARN] Failed to set " + dir + "/certs/001/cert.key permissions: it is a symbolic link\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nHardening incomplete.\n\n"), std::string::npos) << run.out;
  // Neither outside file was changed through a link.
  EXPECT_EQ(file_mode(outside / "ca.key"), 0644u);
  EXPECT_EQ(file_mode(outside / "cert.key"), 0644u);
}

// Another user's entry far below the shell's own is left by harden and
// named, and the audit looks as deep as harden walks: afterwards it still
// reports the entry.
TEST_F(SecurityCommand, TheAuditReportsWhatHardenLeftAtEveryDepthItWalks) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's entry needs root";
  fs::path deep = state_dir();
  // 39 nested directories put the planted file far below the three levels the shell's own entries
  // use.
  for (int level = 1; level < 40; ++level) deep /= "d";
  write_with_mode(deep / "planted", 0644);
  ASSERT_EQ(::chown((deep / "planted").c_str(), 12345, 12345), 0);
  const std::string refusal = "Permission error: Refusing to use " + (deep / "planted").string() +
                              ": it is owned by uid 12345, not by this user, root or the owner of the state "
                              "directory\n";

  // The planted file is refused, so harden fails, yet the audit run afterwards still names it.
  auto harden = run_handler(cmd_security, {"harden", "--user", "root", "--group", "root"});
  ASSERT_FALSE(harden.result);
  EXPECT_NE(harden.out.find("[WARN] Ownership left unchanged: " + refusal), std::string::npos) << harden.out;
  auto audit = run_handler(cmd_security, {"audit"});
  EXPECT_NE(audit.out.find("[WARN] " + refusal), std::string::npos) << audit.out;
  struct stat st {};
  ASSERT_EQ(::lstat((deep / "planted").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
}

// A CA whose id climbs out of the state directory, or is absolute (only a
// state edited in memory can hold one: loading refuses it): neither command
// reaches the key it names outside.
TEST_F(SecurityCommand, ACaIdThatIsNoPlainNameReachesNothingOutside) {
  // add_ca takes these ids in memory. The relative one is refused as no plain name, and the
  // absolute one causes no visit, so no "ca.key" appears in the output.
  const fs::path outside = state_dir().parent_path() / "outside";
  write_with_mode(outside / "ca.key", 0644);
  const fs::path absolute = state_dir().parent_path() / "absolute";
  write_with_mode(absolute / "ca.key", 0644);
  for (const std::string& id : {std::string("../outside"), absolute.string()}) {
    StoredCa ca;
    ca.id = id;
    ca.common_name = "CA " + id;
    ASSERT_TRUE(state().add_ca(ca));
  }

  auto audit = run_handler(cmd_security, {"audit"});
  EXPECT_NE(audit.out.find("[WARN] Permission error: State directory entry \"../outside\" is not one plain "
                           "directory name\n"),
            std::string::npos)
      << audit.out;
  EXPECT_EQ(audit.out.find("ca.key"), std::string::npos) << audit.out;

  auto harden = run_handler(cmd_security, {"harden", "--user", "65534", "--group", "65534"});
  // Harden fails, and both outside keys keep 0644.
  EXPECT_FALSE(harden.result);
  EXPECT_EQ(harden.out.find("ca.key"), std::string::npos) << harden.out;
  EXPECT_EQ(file_mode(outside / "ca.key"), 0644u);
  EXPECT_EQ(file_mode(absolute / "ca.key"), 0644u);
}

// An option given as the last word has no value, so the default account is used for it.
TEST_F(SecurityCommand, OptionsTakeTheNextWordAndDefaultToGrelk) {
  // As root this temporary directory is handed to these accounts, when they exist.
  EXPECT_NE(run_handler(cmd_security, {"harden", "--user"}).out.find("  User:  grelk\n  Group: grelk\n"),
            std::string::npos);
  EXPECT_NE(run_handler(cmd_security, {"harden", "--user", "ca", "--group"}).out.find("  User:  ca\n  Group: grelk\n"),
            std::string::npos);
}

// An unknown user fails only the ownership step. The mode changes before it still happen and stay,
// and the command fails with one failed step.
TEST_F(SecurityCommand, AFailedHardeningStepWarnsRunsTheRestAndFailsTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing over ownership needs root";
  add_ca_with_key("a", "Alpha", 0644);
  auto run = run_handler(cmd_security, {"harden", "--user", "no-such-user-here", "--group", "65534"});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.error(), "Security hardening incomplete: 1 step(s) failed");
  EXPECT_NE(run.out.find("[OK] ca.key permissions set to 600\n"
                         "[OK] state.json permissions set to 600\n"
                         "[WARN] Failed to set ownership: Permission error: Failed to set ownership on " +
                         state_dir().string() + ": unknown user no-such-user-here\n\nHardening incomplete.\n\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(file_mode(state_dir() / "a" / "ca.key"), 0600u);
}

}  // namespace
}  // namespace grelk::shell
