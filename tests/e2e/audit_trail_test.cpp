// test-labels: e2e db
// The database audit trails from the built binary: the listings of both
// tables, and the link check of both hash chains after rows are changed or
// deleted with psql.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;
using testing::TestDatabase;

// Each test gets its own database and state directory through this fixture, and drives the built
// binary against both through grelk().
class AuditTrail : public ::testing::Test {
 protected:
  // The state directory and database URL go first, then the test's own words, so every command
  // reaches the database the test fills with psql; the binary gets no standard input.
  testing::CommandResult grelk(std::vector<std::string> words) {
    std::vector<std::string> args = {"-s", dir_.path().string(), "--database-url", database_.url()};
    args.insert(args.end(), words.begin(), words.end());
    return run_grelk_without_input(args);
  }

  TestDatabase database_;
  TempDir dir_;
};

// Each pair of rows is inserted oldest first, so the newest-first listings show that the order
// comes from the timestamps, not from insertion.
TEST_F(AuditTrail, ListingsShowTheNewestEntriesFirst) {
  database_.psql(
      "INSERT INTO dual_control_audit_log (request_id, operation_name, operation_details, initiated_by, approvers, "
      "completed_at, result) VALUES "
      "('APRV-1', 'ca.create_intermediate', '{}', 'carol', '{alice,bob}', '2030-01-02 03:04:05.9+00', 'SUCCESS'), "
      "('APRV-2', 'ca.revoke', '{\"serial\": 7}', 'dave', '{}', '2030-02-03 04:05:06+00', 'CANCELLED')");
  database_.psql(
      "INSERT INTO recovery_audit_log (session_token, recovery_level, shares_used, action_type, action_target, "
      "performed_at) VALUES "
      "('s1', 1, '{1,3}', 'unlock_user', 'bob', '2031-05-06 07:08:09+00'), "
      "('s2', 2, '{1,2,3}', 'generate_crl', NULL, '2031-05-07 00:00:00+00')");

  auto dual = grelk({"dual-control", "audit-log"});
  EXPECT_EQ(dual.status, 0) << dual.err;
  // The .9 of the first timestamp is cut, not rounded: 03:04:05.9 prints as 03:04:05. An empty
  // approvers array leaves an empty field between the bars.
  EXPECT_EQ(dual.out,
            "\n═══ Dual Control Audit Log ═══\n\n"
            "  2030-02-03 04:05:06 | ca.revoke | dave |  | CANCELLED\n"
            "  2030-01-02 03:04:05 | ca.create_intermediate | carol | alice, bob | SUCCESS\n"
            "\n");
  auto recovery = grelk({"recovery", "audit-log", "--limit", "5"});
  EXPECT_EQ(recovery.status, 0) << recovery.err;
  // A NULL action_target prints as "-"; a limit of 5, above the two rows, shows both.
  EXPECT_EQ(recovery.out,
            "\n═══ Recovery Audit Log ═══\n\n"
            "  2031-05-07 00:00:00 | Level 2 | generate_crl | -\n"
            "  2031-05-06 07:08:09 | Level 1 | unlock_user | bob\n"
            "\n");
  // With a limit of 1 only the newest row, of 2031-05-07, is left.
  EXPECT_EQ(grelk({"recovery", "audit-log", "-l", "1"}).out,
            "\n═══ Recovery Audit Log ═══\n\n  2031-05-07 00:00:00 | Level 2 | generate_crl | -\n\n");
  // A zero limit is not an error: the heading is followed by the empty-list line and the status is
  // 0.
  for (const char* command : {"dual-control", "recovery"}) {
    auto none = grelk({command, "audit-log", "--limit", "0"});
    EXPECT_EQ(none.status, 0) << command;
    EXPECT_TRUE(none.out.ends_with("═══\n\n  No audit log entries.\n\n")) << none.out;

    // The server refuses a negative limit.
    auto negative = grelk({command, "audit-log", "--limit", "-1"});
    // The expected message repeats "Database error: "; the same text appears on stdout under the
    // heading and on stderr after "Error: ".
    const std::string error = "Database error: Database error: LIMIT must not be negative";
    EXPECT_EQ(negative.status, 1) << command;
    EXPECT_TRUE(negative.out.ends_with("═══\n\n  Error fetching audit log: " + error + "\n\n")) << negative.out;
    EXPECT_EQ(negative.err, "Error: " + error + "\n");
  }
}

// What differs between the two hash-chained tables: the command, the table, the heading
// verify-chain prints, one insert, and an update of row 3's non-link columns.
struct Trail {
  const char* command;
  const char* table;
  const char* heading;
  const char* insert;         // one row, hashes left to the database
  const char* change_detail;  // of row 3, links untouched
};

const Trail kTrails[] = {
    {"dual-control", "dual_control_audit_log", "═══ Audit Hash Chain Verification ═══",
     "INSERT INTO dual_control_audit_log (request_id, operation_name, operation_details, initiated_by, approvers, "
     "result) VALUES ('r', 'ca.revoke', '{\"n\": 1}', 'carol', '{alice}', 'SUCCESS')",
     "UPDATE dual_control_audit_log SET operation_details = '{\"n\": 2}', approvers = '{mallory}' WHERE id = 3"},
    {"recovery", "recovery_audit_log", "═══ Hash Chain Verification ═══",
     "INSERT INTO recovery_audit_log (session_token, recovery_level, shares_used, action_type, action_details) "
     "VALUES ('s', 1, '{1,2}', 'view_audit', '{\"n\": 1}')",
     "UPDATE recovery_audit_log SET action_details = '{\"n\": 2}', action_target = 'x' WHERE id = 3"},
};

// Every tamper runs against both trails on a table refilled with five fresh rows.
TEST_F(AuditTrail, ChainsAreCheckedByTheirLinksOnly) {
  struct Tamper {
    const char* what;
    const char* sql;  // $ stands for the table; "detail" for the trail's change of a detail
    // Set only when the chain must be reported broken; total is compared only when it is not.
    std::optional<int> broken_at;
    int total;
  };
  // Worked cases on ids 1 to 5: a changed previous_hash of 3 breaks at 3; a changed entry_hash of
  // 3, or deleting 3, breaks at 4, whose link no longer matches the row before it; deleting 5
  // leaves a valid chain of 4, and deleting all leaves a valid chain of 0.
  const Tamper tampers[] = {
      {"intact", "", std::nullopt, 5},
      {"a changed detail", "detail", std::nullopt, 5},
      {"a changed link", "UPDATE $ SET previous_hash = 'x' || previous_hash WHERE id = 3", 3, 0},
      {"a changed entry hash", "UPDATE $ SET entry_hash = 'x' WHERE id = 3", 4, 0},
      {"a deleted middle row", "DELETE FROM $ WHERE id = 3", 4, 0},
      {"an empty first link", "UPDATE $ SET previous_hash = '' WHERE id = 1", 1, 0},
      {"the last row deleted", "DELETE FROM $ WHERE id = 5", std::nullopt, 4},
      {"every row deleted", "DELETE FROM $", std::nullopt, 0},
  };
  for (const Trail& trail : kTrails) {
    for (const Tamper& tamper : tampers) {
      const std::string what = std::string(trail.command) + ", " + tamper.what;
      // RESTART IDENTITY gives the five inserts ids 1 to 5 on every pass, so the tamper SQL's
      // fixed ids hit the same rows each time.
      std::string sql = "TRUNCATE " + std::string(trail.table) + " RESTART IDENTITY;";
      for (int i = 0; i < 5; ++i) sql += std::string(trail.insert) + ";";
      std::string change = tamper.sql == std::string("detail") ? trail.change_detail : tamper.sql;
      // Only the first $ is replaced; each tamper's SQL holds at most one.
      if (const auto at = change.find('$'); at != std::string::npos) change.replace(at, 1, trail.table);
      // The refill and the tamper go in one psql call, so verify-chain sees both.
      database_.psql(sql + change);

      auto result = grelk({trail.command, "verify-chain"});
      const std::string head = "\n" + std::string(trail.heading) + "\n\n";
      if (!tamper.broken_at) {
        EXPECT_EQ(result.status, 0) << what << result.err;
        EXPECT_EQ(result.out,
                  head + "  ✓ Hash chain is valid\n  Total entries: " + std::to_string(tamper.total) + "\n\n")
            << what;
      } else {
        const std::string id = std::to_string(*tamper.broken_at);
        EXPECT_EQ(result.status, 1) << what;
        // The broken ID is printed on stdout with a warning and repeated on stderr, and the status
        // is 1.
        EXPECT_EQ(result.out, head + "  ✗ Hash chain is BROKEN\n  Chain broken at entry ID: " + id +
                                  "\n\n  ⚠ Audit log may have been tampered with!\n\n")
            << what;
        EXPECT_EQ(result.err, "Error: Hash chain is broken at entry ID " + id + "\n") << what;
      }
    }
  }
}

// Reading the NULL link fails with an unexpected-NULL error, so both verify-chain and the listing
// stop with the same database error instead of judging the chain.
TEST_F(AuditTrail, ALinkThatCannotBeReadFailsTheCheck) {
  for (const Trail& trail : kTrails) {
    database_.psql(trail.insert);
    database_.psql(trail.insert);
    database_.psql("UPDATE " + std::string(trail.table) + " SET previous_hash = NULL WHERE id = 2");
    auto result = grelk({trail.command, "verify-chain"});
    const std::string error = "Database error: Database error: column \"previous_hash\": unexpected NULL";
    EXPECT_EQ(result.status, 1) << trail.command;
    EXPECT_EQ(result.out, "\n" + std::string(trail.heading) + "\n\n  Error verifying chain: " + error + "\n\n");
    EXPECT_EQ(result.err, "Error: " + error + "\n");
    // The listing reads the same column.
    auto listing = grelk({trail.command, "audit-log"});
    EXPECT_EQ(listing.status, 1) << trail.command;
    // This uses find, not equality, because only the error line within the listing's output is
    // checked.
    EXPECT_NE(listing.out.find("  Error fetching audit log: " + error + "\n"), std::string::npos) << listing.out;
  }
}

}  // namespace
}  // namespace grelk::e2e
