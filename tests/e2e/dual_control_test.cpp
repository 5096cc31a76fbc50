// test-labels: e2e db
// dual-control show, list, get and set from the built binary against a real
// server: the output of each word, each category's limits, and the rows psql
// sees after every change.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;
using testing::TestDatabase;

// Each test gets a new fixture, so a fresh TestDatabase and TempDir; the tests rely on
// dual_control_operations starting with no rows, as the count checks at the ends of later tests
// show.
class DualControl : public ::testing::Test {
 protected:
  testing::CommandResult grelk(std::vector<std::string> words) {
    // Callers pass only the words after dual-control: {"get", "ca.revoke"} runs with -s pointing
    // at the temp directory and --database-url at the test database, then "dual-control get
    // ca.revoke".
    std::vector<std::string> args = {"-s", dir_.path().string(), "--database-url", database_.url(), "dual-control"};
    args.insert(args.end(), words.begin(), words.end());
    // The returned CommandResult carries the exit status and the captured stdout and stderr that
    // every test below compares.
    return run_grelk_without_input(args);
  }
  static std::string user() {
    // id -un ends its output with a newline, which is dropped so the name can be compared with the
    // updated_by column; the empty check keeps pop_back off an empty string.
    std::string name = testing::run({"id", "-un"}).out;
    if (!name.empty()) name.pop_back();
    return name;
  }

  TestDatabase database_;
  TempDir dir_;
};

// Expected show output when no operation has a stored row: each category's default level, with a
// minimum printed only for the two categories that have one.
const char* const kShow =
    "\n"
    "═══ Dual Control Configuration ═══\n"
    "\n"
    "Category Defaults:\n"
    "  CRITICAL_CA - TRIPLE (min: DUAL)\n"
    "  HIGH_IMPACT - DUAL (min: SINGLE)\n"
    "  STANDARD - SINGLE\n"
    "  LOW_IMPACT - SINGLE\n"
    "\n";

// Expected list output for the same empty table: operations grouped under their category heading,
// each name padded to one fixed column before its effective level.
const char* const kListOfDefaults =
    "\n"
    "═══ Operation Control Levels ═══\n"
    "\n"
    "\n"
    "CriticalCa:\n"
    "  ca.create_root                 TRIPLE\n"
    "  ca.revoke                      TRIPLE\n"
    "  ca.destroy_key                 TRIPLE\n"
    "  ca.export_private_key          TRIPLE\n"
    "  recovery.modify_shares         TRIPLE\n"
    "\n"
    "HighImpact:\n"
    "  ca.create_intermediate         DUAL\n"
    "  ca.cross_certify               DUAL\n"
    "  certificate.mass_revoke        DUAL\n"
    "  template.modify                DUAL\n"
    "  policy.modify                  DUAL\n"
    "  user.create_admin              DUAL\n"
    "  user.reset_password            DUAL\n"
    "\n"
    "Standard:\n"
    "  certificate.issue              SINGLE\n"
    "  certificate.revoke             SINGLE\n"
    "  crl.generate                   SINGLE\n"
    "  user.create                    SINGLE\n"
    "  user.modify                    SINGLE\n"
    "\n"
    "LowImpact:\n"
    "  certificate.view               SINGLE\n"
    "  audit.view                     SINGLE\n"
    "  config.view                    SINGLE\n"
    "  report.generate                SINGLE\n"
    "\n";

// Without a forced colour switch both words must print exactly the plain texts above, with nothing
// on stderr.
TEST_F(DualControl, ShowAndListPrintTheDefaultsOfAnEmptyTable) {
  auto show = grelk({"show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, kShow);
  EXPECT_EQ(show.err, "");
  auto list = grelk({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, kListOfDefaults);

  // Colours as the terminal switches allow: the levels of list, the
  // categories and levels of show.
  auto coloured = run_grelk({"--database-url", database_.url(), "dual-control", "list"}, "", {"CLICOLOR_FORCE=1"});
  // These runs set CLICOLOR_FORCE=1 and pass no -s; the checks use find, so only these fragments
  // are pinned: bold red headings, red TRIPLE, yellow DUAL and faint SINGLE in list, and in show a
  // red category name and a bold level.
  EXPECT_NE(coloured.out.find("\x1b[1;31mCriticalCa\x1b[0m:"), std::string::npos) << coloured.out;
  EXPECT_NE(coloured.out.find("  recovery.modify_shares         \x1b[31mTRIPLE\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.out.find("  policy.modify                  \x1b[33mDUAL\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.out.find("  audit.view                     \x1b[2mSINGLE\x1b[0m\n"), std::string::npos);
  auto coloured_show = run_grelk({"--database-url", database_.url(), "dual-control", "show"}, "", {"CLICOLOR_FORCE=1"});
  EXPECT_NE(coloured_show.out.find("  \x1b[31mCRITICAL_CA\x1b[0m - \x1b[1mTRIPLE\x1b[0m (min: DUAL)\n"),
            std::string::npos)
      << coloured_show.out;
}

TEST_F(DualControl, GetShowsTheStoredLevelOrTheDefault) {
  // The stored 'dual' is lower case and 'QUADRUPLE' is no level at all; ca.revoke still reports
  // TRIPLE, which is both its default and its category maximum, so this test does not tell those
  // two outcomes apart.
  database_.psql(
      "INSERT INTO dual_control_operations (operation_name, control_level) VALUES "
      "('certificate.issue', 'dual'), ('ca.revoke', 'QUADRUPLE')");
  auto issue = grelk({"get", "certificate.issue"});
  EXPECT_EQ(issue.status, 0) << issue.err;
  // The approver count follows the level (DUAL gives 2, TRIPLE gives 3), and the limits are the
  // category's, here Single to Dual for Standard.
  EXPECT_EQ(issue.out,
            "\n"
            "Operation: certificate.issue\n"
            "Description: Issue certificate\n"
            "Category: Standard\n"
            "Control Level: DUAL\n"
            "Required Approvers: 2\n"
            "\n"
            "Category limits:\n"
            "  Minimum: Single\n"
            "  Maximum: Dual\n"
            "\n");
  auto revoke = grelk({"get", "ca.revoke"});
  EXPECT_NE(revoke.out.find("Category: CriticalCa\nControl Level: TRIPLE\nRequired Approvers: 3\n"), std::string::npos)
      << revoke.out;
  EXPECT_NE(revoke.out.find("  Minimum: Dual\n  Maximum: Triple\n"), std::string::npos);
  // The list shows the same effective levels.
  auto list = grelk({"list"});
  EXPECT_NE(list.out.find("  certificate.issue              DUAL\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  ca.revoke                      TRIPLE\n"), std::string::npos);
}

// The cases run in order against one database, so each Current is the effective level after the
// cases before it: the second ca.create_root case shows TRIPLE because the first was refused, and
// the third shows DUAL because the second was stored.
TEST_F(DualControl, SetStaysWithinEachCategorysLimits) {
  struct Case {
    const char* operation;
    const char* level;  // as typed
    const char* current;
    const char* next;     // the level as parsed
    // A refusal still exits with the Changing block already on stdout, so the limit check comes
    // after Current and New are printed.
    const char* refusal;  // the limit error, or nullptr when the level is stored
  };
  const Case cases[] = {
      {"ca.create_root", "SINGLE", "TRIPLE", "SINGLE", "Cannot set ca.create_root below DUAL (requested SINGLE)"},
      {"ca.create_root", "dual", "TRIPLE", "DUAL", nullptr},
      {"ca.create_root", "Triple", "DUAL", "TRIPLE", nullptr},
      {"recovery.modify_shares", "DUAL", "TRIPLE", "DUAL", nullptr},
      {"policy.modify", "single", "DUAL", "SINGLE", nullptr},
      {"user.create_admin", "TRIPLE", "DUAL", "TRIPLE", nullptr},
      {"certificate.issue", "triple", "SINGLE", "TRIPLE", "Cannot set certificate.issue above DUAL (requested TRIPLE)"},
      {"certificate.issue", "DUAL", "SINGLE", "DUAL", nullptr},
      {"audit.view", "DUAL", "SINGLE", "DUAL", "Cannot set audit.view above SINGLE (requested DUAL)"},
      {"audit.view", "SINGLE", "SINGLE", "SINGLE", nullptr},
  };
  const std::string me = user();
  // Mirrors the table: one entry per operation, a later stored set overwriting an earlier one,
  // kept sorted by name like the ORDER BY in the query below.
  std::map<std::string, std::string> rows;
  for (const Case& c : cases) {
    const std::string what = std::string(c.operation) + " " + c.level;
    auto result = grelk({"set", c.operation, c.level});
    const std::string block = "\nChanging control level:\n  Operation: " + std::string(c.operation) +
                              "\n  Current: " + c.current + "\n  New: " + c.next + "\n\n";
    // Levels are read without regard to case, as "dual", "Triple" and "single" show, and the New
    // line prints the parsed upper-case form.
    if (!c.refusal) {
      EXPECT_EQ(result.status, 0) << what << result.err;
      EXPECT_EQ(result.out, block + "✓ Control level updated\n\n") << what;
      EXPECT_EQ(result.err, "") << what;
      // Only stored sets enter the map; the table check after every case shows that a refused set
      // writes no row and leaves an existing row unchanged.
      rows[c.operation] = c.next;
    } else {
      const std::string refused = "Config error: " + std::string(c.refusal);
      EXPECT_EQ(result.status, 1) << what;
      EXPECT_EQ(result.out, block + "✗ Failed: " + refused + "\n\n") << what;
      EXPECT_EQ(result.err, "Error: " + refused + "\n") << what;
    }
    std::string expected;
    // Each row is expected as name|level|user; after the first case, which is refused, the
    // expected text is empty.
    for (const auto& [name, level] : rows) expected += name + "|" + level + "|" + me + "\n";
    EXPECT_EQ(database_.psql("SELECT operation_name, control_level, updated_by FROM dual_control_operations "
                             "ORDER BY operation_name"),
              expected)
        << what;
  }
}

TEST_F(DualControl, SetAgainUpdatesTheTimeAndUserOfTheRow) {
  ASSERT_EQ(grelk({"set", "policy.modify", "TRIPLE"}).status, 0);
  // Backdating the row and renaming its user means the second identical set must rewrite both
  // columns for the check to pass; the t is PostgreSQL's boolean true.
  database_.psql("UPDATE dual_control_operations SET updated_at = '2001-01-01', updated_by = 'someone'");
  ASSERT_EQ(grelk({"set", "policy.modify", "TRIPLE"}).status, 0);
  EXPECT_EQ(database_.psql("SELECT control_level, updated_by, updated_at > now() - interval '1 hour' "
                           "FROM dual_control_operations"),
            "TRIPLE|" + user() + "|t\n");
}

TEST_F(DualControl, AUserWithoutALoginNameIsRecordedAsUnknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user id without a passwd entry";
  // A copy of the binary that any user may run, wherever the build lives.
  TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  // The copy sits in a 0755 directory so that the unprivileged user id can reach and run it.
  std::filesystem::copy_file(testing::shell_binary(), bin / "grelk-shell");
  // setpriv drops to user and group 54321 with no supplementary groups, env removes GRELK_LOG and
  // sets NO_COLOR=1, and the row written must then name its user unknown.
  auto result = testing::run({"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "env", "-u", "GRELK_LOG",
                              "NO_COLOR=1", (bin / "grelk-shell").string(), "--database-url", database_.url(), "-s",
                              (bin / "state").string(), "dual-control", "set", "policy.modify", "TRIPLE"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(database_.psql("SELECT operation_name, updated_by FROM dual_control_operations"),
            "policy.modify|unknown\n");
}

TEST_F(DualControl, NamesAndLevelsThatDoNotResolveAreErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Operation names must match exactly: upper case and a leading space are refused. The name is
  // checked before the level, so ca.sign with QUAD reports the unknown operation, and an empty
  // level leaves two spaces after the colon.
  const Case cases[] = {
      {{"get", "CA.CREATE_ROOT"}, "Unknown operation: CA.CREATE_ROOT"},
      {{"get", " ca.revoke"}, "Unknown operation:  ca.revoke"},
      {{"set", "ca.sign", "DUAL"}, "Unknown operation: ca.sign"},
      {{"set", "ca.sign", "QUAD"}, "Unknown operation: ca.sign"},
      {{"set", "ca.revoke", "quad"}, "Invalid level: quad (use SINGLE, DUAL, TRIPLE)"},
      {{"set", "ca.revoke", ""}, "Invalid level:  (use SINGLE, DUAL, TRIPLE)"},
  };
  for (const Case& c : cases) {
    auto result = grelk(c.words);
    EXPECT_EQ(result.status, 1) << c.error;
    // These errors leave stdout empty, unlike the limit refusals, so names and levels are resolved
    // before the Changing block is printed.
    EXPECT_EQ(result.out, "") << c.error;
    EXPECT_EQ(result.err, "Error: " + c.error + "\n");
  }
  EXPECT_EQ(database_.psql("SELECT count(*) FROM dual_control_operations"), "0\n");
}

TEST_F(DualControl, AFailedUpsertIsReportedAndFails) {
  // With the primary key gone, the ON CONFLICT clause of the upsert has no matching constraint and
  // PostgreSQL rejects the statement.
  database_.psql("ALTER TABLE dual_control_operations DROP CONSTRAINT dual_control_operations_pkey");
  auto result = grelk({"set", "crl.generate", "DUAL"});
  const std::string error =
      "Database error: Database error: there is no unique or exclusion constraint matching the ON CONFLICT "
      "specification";
  EXPECT_EQ(result.status, 1);
  // Only the tail is checked, since the block before New is the same as in the set tests; the
  // failure line repeats the stderr text after the ✗ mark.
  EXPECT_TRUE(result.out.ends_with("  New: DUAL\n\n✗ Failed: " + error + "\n\n")) << result.out;
  EXPECT_EQ(result.err, "Error: " + error + "\n");
  EXPECT_EQ(database_.psql("SELECT count(*) FROM dual_control_operations"), "0\n");
}

TEST_F(DualControl, EveryWordNeedsTheConfigurationRow) {
  // With no configuration row, every word listed here, including those not otherwise tested here,
  // must fail with the same message, exit 1 and nothing on stdout.
  database_.psql("DELETE FROM dual_control_config");
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"show"},
                                                                                     {"list"},
                                                                                     {"get", "ca.revoke"},
                                                                                     {"set", "ca.revoke", "TRIPLE"},
                                                                                     {"pending"},
                                                                                     {"view", "1"},
                                                                                     {"approve", "1"},
                                                                                     {"cancel", "1"},
                                                                                     {"verify-chain"},
                                                                                     {"audit-log"}}) {
    auto result = grelk(words);
    EXPECT_EQ(result.status, 1) << words[0];
    EXPECT_EQ(result.out, "") << words[0];
    EXPECT_EQ(result.err, "Error: Database error: Database error: query returned no rows\n") << words[0];
  }
  // Even the set in the loop must write no row once the configuration read has failed.
  EXPECT_EQ(database_.psql("SELECT count(*) FROM dual_control_operations"), "0\n");
}

}  // namespace
}  // namespace grelk::e2e
