// test-labels: e2e db
// dual-control pending, view, approve and cancel from the built binary: no
// request is ever held, so each word answers as for an unknown request,
// without asking for a password or reading auth.json, and without starting
// any other program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pty_session.h"
#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;
using testing::TestDatabase;

class ApprovalRequests : public ::testing::Test {
 protected:
  ApprovalRequests() {
    // A credentials directory whose auth.json would fail every read.
    testing::write_file(credentials_ / "auth.json", "not json");
  }
  testing::CommandResult grelk(std::vector<std::string> words) {
    std::vector<std::string> args = {"-s", dir_.path().string(), "--database-url", database_.url(), "dual-control"};
    args.insert(args.end(), words.begin(), words.end());
    return run_grelk_without_input(args,
                                   {"PATH=" + planner_.path(), "GRELK_STATE_DIR=" + credentials_.path().string()});
  }

  TestDatabase database_;
  TempDir dir_, credentials_;
  FakePlanner planner_;
};

TEST_F(ApprovalRequests, NoRequestIsEverFound) {
  database_.psql("INSERT INTO approval_requests (id, operation_name, initiated_by) VALUES ('123', 'ca.revoke', 'x')");
  auto pending = grelk({"pending"});
  EXPECT_EQ(pending.status, 0) << pending.err;
  EXPECT_EQ(pending.out, "\n═══ Pending Approval Requests ═══\n\n  No pending requests.\n\n");

  for (const char* word : {"view", "approve"}) {
    auto result = grelk({word, "123"});
    EXPECT_EQ(result.status, 1) << word;
    EXPECT_EQ(result.out, "\nRequest not found or expired.\n\n") << word;
    EXPECT_EQ(result.err, "Error: Request not found or expired.\n") << word;
  }
  // Without a terminal the confirmation of cancel cannot be asked.
  auto cancel = grelk({"cancel", "123"});
  EXPECT_EQ(cancel.status, 1);
  EXPECT_EQ(cancel.out, "\n");
  EXPECT_EQ(cancel.err, "Error: IO error: not a terminal\n\nCaused by:\n    not a terminal\n");

  EXPECT_EQ(database_.psql("SELECT status FROM approval_requests"), "PENDING\n");
  EXPECT_EQ(database_.psql("SELECT (SELECT count(*) FROM approvals) + (SELECT count(*) FROM dual_control_audit_log)"),
            "0\n");
  EXPECT_FALSE(planner_.started());
}

TEST_F(ApprovalRequests, CancelAsksFirstThenFindsNothing) {
  const char* saved_path = std::getenv("PATH");
  const std::string original = saved_path ? saved_path : "";
  ::setenv("PATH", planner_.path().c_str(), 1);
  struct Case {
    const char* key;
    int status;
    const char* outcome;
  };
  for (const Case& c : {Case{"n", 0, "Cancelled."}, Case{"y", 1, "✗ Failed: Request not found"}}) {
    PtySession session(
        {"-s", dir_.path().string(), "--database-url", database_.url(), "dual-control", "cancel", "APRV-0000-0001"});
    ASSERT_TRUE(session.wait_for("Cancel request APRV-0000-0001?"));
    session.type(c.key);
    EXPECT_EQ(session.finish(), c.status) << c.key;
    EXPECT_NE(session.screen().find(c.outcome), std::string::npos) << session.screen();
  }
  ::setenv("PATH", original.c_str(), 1);
  EXPECT_FALSE(planner_.started());
}

}  // namespace
}  // namespace grelk::e2e
