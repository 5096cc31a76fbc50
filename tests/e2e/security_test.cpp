// `security audit` and `security harden` on the built binary: a state file
// left readable by others, and an audit log anyone may write, are reported,
// hardened and then pass; as root a
// hardening step that fails makes the command fail and says so. The audit runs as an
// unprivileged user (nobody), as a root run always counts itself an issue.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The command as nobody when this test runs as root, else as this user.
testing::CommandResult run_unprivileged(const fs::path& state, const std::string& line) {
  std::vector<std::string> argv = {"env", "-u",           "GRELK_LOG", "NO_COLOR=1", testing::shell_binary().string(),
                                   "-s",  state.string(), "-c",        line};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  return testing::run(argv);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

TEST(SecurityCommands, AStateFileReadableAndAnAuditLogWritableByOthersAreReportedHardenedAndThenPass) {
  TempDir dir;
  const fs::path state = dir / "state";
  auto made = run_grelk({"-s", state.string(), "-c", "ca init -q --cn 'Audit Root'"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(::chmod((state / "state.json").c_str(), 0644), 0);
  testing::write_file(state / "audit.log", "");
  ASSERT_EQ(::chmod((state / "audit.log").c_str(), 0666), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(testing::run({"chown", "-R", "65534:65534", state.string()}).status, 0);
  }

  auto before = run_unprivileged(state, "security audit");
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_NE(
      before.out.find("[WARN] " + (state / "state.json").string() + " has insecure permissions (644, should be 600)\n"),
      std::string::npos)
      << before.out;
  EXPECT_NE(before.out.find("[WARN] " + (state / "audit.log").string() +
                            " is writable by group or others (mode: 666, should be 644)\n"),
            std::string::npos)
      << before.out;
  EXPECT_NE(before.out.find("issue(s) found. Run 'security harden' to fix."), std::string::npos);

  auto harden = run_unprivileged(state, "security harden");
  EXPECT_EQ(harden.status, 0) << harden.out << harden.err;
  EXPECT_NE(harden.out.find("[OK] state.json permissions set to 600\n"), std::string::npos) << harden.out;
  EXPECT_EQ(mode_of(state / "state.json"), 0600u);
  EXPECT_NE(harden.out.find("[OK] audit.log permissions set to 644\n"), std::string::npos) << harden.out;
  EXPECT_EQ(mode_of(state / "audit.log"), 0644u);
  EXPECT_EQ(mode_of(state), 0750u);

  auto after = run_unprivileged(state, "security audit");
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.out.find("No security issues found."), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("[WARN]"), std::string::npos) << after.out;
}

TEST(SecurityCommands, AsRootAFailedOwnershipStepFailsTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership is handed over only as root";
  TempDir dir;
  const fs::path state = dir / "state";
  auto result = run_grelk({"-s", state.string(), "-c", "security harden --user no-such-user-e2e --group 65534"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("[WARN] Failed to set ownership: Permission error: "
                            "Failed to set ownership on " +
                            state.string() + ": unknown user no-such-user-e2e\n\nHardening incomplete.\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("Error: Security hardening incomplete: 1 step(s) failed\n"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace grelk::e2e
