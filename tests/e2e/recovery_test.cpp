// test-labels: e2e db
// The recovery words from the built binary: status against recovery_config,
// the fixed list of actions, and the session words of a build without
// recovery sessions, none of which reads a table or starts another program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;
using testing::TestDatabase;

class Recovery : public ::testing::Test {
 protected:
  // Runs the binary with the test's state folder and database ahead of "recovery" and the given
  // words, with no input, and returns exit status, stdout and stderr.
  testing::CommandResult grelk(std::vector<std::string> words, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"-s", dir_.path().string(), "--database-url", database_.url(), "recovery"};
    args.insert(args.end(), words.begin(), words.end());
    // PATH holds only the fake planner's folder, so a program the binary starts by name is looked
    // up there; the caller's extra variables follow it.
    std::vector<std::string> full_env = {"PATH=" + planner_.path()};
    full_env.insert(full_env.end(), env.begin(), env.end());
    return run_grelk_without_input(args, full_env);
  }

  // A database per test, so the table drops below affect no other test.
  TestDatabase database_;
  TempDir dir_;
  FakePlanner planner_;
};

// Status with no row in recovery_config prints NOT CONFIGURED and exits 0; with a row it prints
// CONFIGURED; with the table gone it exits 1 with nothing on stdout.
TEST_F(Recovery, StatusFollowsTheConfigurationTable) {
  auto empty = grelk({"status"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "\n═══ Recovery System Status ═══\n\n"
            "  Status: NOT CONFIGURED\n"
            "\n"
            "  Recovery shares are generated during the first CA ceremony.\n"
            "  Run the ceremony wizard to configure recovery.\n");
  // A single row of column defaults is enough for status to count recovery as configured.
  database_.psql("INSERT INTO recovery_config DEFAULT VALUES");
  auto configured = grelk({"status"});
  EXPECT_EQ(configured.status, 0) << configured.err;
  EXPECT_EQ(configured.out,
            "\n═══ Recovery System Status ═══\n\n"
            "  Status: CONFIGURED\n"
            "  Active Session: (recovery feature not enabled)\n"
            "\n");
  // CLICOLOR_FORCE=1 makes the binary colour captured output: a bold heading and a bold green
  // CONFIGURED.
  auto coloured = grelk({"status"}, {"CLICOLOR_FORCE=1"});
  EXPECT_NE(coloured.out.find("\x1b[1m═══ Recovery System Status ═══\x1b[0m"), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find("  Status: \x1b[1;32mCONFIGURED\x1b[0m\n"), std::string::npos) << coloured.out;

  database_.psql("DROP TABLE recovery_config");
  auto missing = grelk({"status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // "Database error" appears twice in the expected text, one wrapped inside the other, followed by
  // the server's message.
  EXPECT_EQ(missing.err, "Error: Database error: Database error: relation \"recovery_config\" does not exist\n");
}

// With both recovery tables dropped, a word that read either of them would fail, so success here
// shows that actions and end-session read nothing.
TEST_F(Recovery, ActionsAndTheSessionWordsReadNothing) {
  // Without the tables, any read would fail.
  database_.psql("DROP TABLE recovery_config, recovery_audit_log");
  auto actions = grelk({"actions"});
  EXPECT_EQ(actions.status, 0) << actions.err;
  EXPECT_EQ(actions.out,
            "\n═══ Recovery Actions ═══\n\n"
            "Level 1 (2/3 shares):\n"
            "  • View CA status\n"
            "  • View audit logs\n"
            "  • View certificates\n"
            "  • Unlock user accounts\n"
            "  • Generate CRL\n"
            "\n"
            "Level 2 (3/3 shares):\n"
            "  • Reset user passwords\n"
            "  • Create emergency admin\n"
            "  • Disable/delete users\n"
            "  • Revoke certificates\n"
            "  • Modify CA configuration\n"
            "  • Export CA certificate\n"
            "\n"
            "Start a session with:\n"
            "  grelk-shell recovery level1\n"
            "  grelk-shell recovery level2\n"
            "\n");

  // Ending a session when none is active still exits 0.
  auto end = grelk({"end-session"});
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "No active session.\n");

  // The session words did not do what they were asked: they say so and fail.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"unlock", "bob"}, {"reset-password", "bob"}, {"create-admin", "eve"}, {"ca-status"}}) {
    // Each of these words exits 1 and prints the same message on stdout and, prefixed with "Error:
    // ", on stderr.
    auto result = grelk(words);
    EXPECT_EQ(result.status, 1) << words[0];
    EXPECT_EQ(result.out, "Recovery feature not enabled.\n") << words[0];
    EXPECT_EQ(result.err, "Error: Recovery feature not enabled.\n") << words[0];
  }
  for (const char* word : {"level1", "level2"}) {
    // level1 and level2 add a second line naming the missing build feature; their stderr is not
    // checked here.
    auto result = grelk({word});
    EXPECT_EQ(result.status, 1) << word;
    EXPECT_EQ(result.out,
              "Recovery feature not enabled.\n"
              "Recovery sessions need a grelk-shell built with the recovery feature, which this build does not "
              "have.\n")
        << word;
  }
  auto red = grelk({"ca-status"}, {"CLICOLOR_FORCE=1"});
  // Under forced colour the refusal is wrapped in red.
  EXPECT_EQ(red.out, "\x1b[31mRecovery feature not enabled.\x1b[0m\n");
  // Over every call in this test, the fake planner on PATH was never started.
  EXPECT_FALSE(planner_.started());
}

}  // namespace
}  // namespace grelk::e2e
