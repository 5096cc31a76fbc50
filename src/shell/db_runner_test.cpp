// test-labels: db
// The runner's road in process: each subcommand reaches its own handler with
// a working connection (and dual-control with the acting user), a missing
// handler or a failing one ends with status 1, and the acting user is the
// effective user's login name or "unknown".

#include "shell/db_runner.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "db/connection.h"
#include "testing/database.h"

namespace grelk::shell {
namespace {

struct Seen {
  std::string handler;
  std::string database;
  std::string user;
  std::string username;
};
Seen seen;

std::string current_database(db::Connection& connection) {
  auto row = connection.query_one("SELECT current_database() AS name");
  return row ? row->get<std::string>("name").value_or("") : row.error().debug();
}

const DatabaseHandlers kRecording = {
    .admin = [](db::Connection& connection, const AdminCommand& command) -> HandlerResult {
      seen = {"admin", current_database(connection), "", command.username};
      return {};
    },
    .recovery = [](db::Connection& connection, const RecoveryCommand&) -> HandlerResult {
      seen = {"recovery", current_database(connection), "", ""};
      return unexpected(GeneralError("recovery failed"));
    },
    .dual_control = [](db::Connection& connection, const DualControlCommand&,
                       const std::string& user) -> HandlerResult {
      seen = {"dual-control", current_database(connection), user, ""};
      return {};
    },
};

Cli cli_for(const testing::TempDir& dir, const std::string& url, Commands subcommand) {
  Cli cli;
  cli.state_dir = dir.path();
  cli.database_url = url;
  cli.subcommand = std::move(subcommand);
  return cli;
}

TEST(DatabaseRunner, EachSubcommandReachesItsHandlerWithAWorkingConnection) {
  testing::TestDatabase database;
  testing::TempDir dir;
  const std::filesystem::path no_marker = dir / "no-system-marker";

  AdminArgs admin;
  admin.command.username = "alice";
  EXPECT_EQ(run_database_command(cli_for(dir, database.url(), admin), kRecording, no_marker), 0);
  EXPECT_EQ(seen.handler, "admin");
  EXPECT_EQ(seen.database, database.name());
  EXPECT_EQ(seen.username, "alice");

  EXPECT_EQ(run_database_command(cli_for(dir, database.url(), RecoveryArgs{}), kRecording, no_marker), 1);
  EXPECT_EQ(seen.handler, "recovery");

  EXPECT_EQ(run_database_command(cli_for(dir, database.url(), DualControlArgs{}), kRecording, no_marker), 0);
  EXPECT_EQ(seen.handler, "dual-control");
  EXPECT_EQ(seen.database, database.name());
  EXPECT_EQ(seen.user, acting_user());

  // A subcommand without a handler is not available; one whose connection
  // fails never reaches its handler.
  seen = {};
  EXPECT_EQ(run_database_command(cli_for(dir, database.url(), AdminArgs{}), DatabaseHandlers{}, no_marker), 1);
  EXPECT_EQ(run_database_command(cli_for(dir, "postgres://", AdminArgs{}), kRecording, no_marker), 1);
  EXPECT_EQ(seen.handler, "");
}

TEST(ActingUser, IsTheEffectiveUsersLoginNameOrUnknown) {
  auto id = testing::run({"id", "-un"});
  ASSERT_EQ(id.status, 0);
  EXPECT_EQ(acting_user() + "\n", id.out);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a passwd entry";
  // A user id that the user database does not know.
  ASSERT_EQ(::seteuid(54321), 0);
  const std::string unknown = acting_user();
  ASSERT_EQ(::seteuid(0), 0);
  EXPECT_EQ(unknown, "unknown");
}

}  // namespace
}  // namespace grelk::shell
