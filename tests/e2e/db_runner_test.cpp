// test-labels: e2e db
// The database-backed subcommands from the built binary: the connection is
// opened from --database-url or DATABASE_URL before the subcommand runs, and
// each way of failing to connect ends with "Error: ", libpq's message (never
// a password) and status 1.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using testing::LocalPort;
using testing::TempDir;
using testing::TestDatabase;

TEST(DatabaseRunner, ConnectsFromTheOptionOrTheEnvironmentBeforeTheSubcommand) {
  TestDatabase database;
  TempDir dir;
  // Each reads a table: only a working connection gets this far.
  auto by_option = run_grelk({"-s", dir.path().string(), "--database-url", database.url(), "dual-control", "list"});
  EXPECT_EQ(by_option.status, 0) << by_option.err;
  EXPECT_NE(by_option.out.find("ca.create_root"), std::string::npos);
  auto by_environment =
      run_grelk({"-s", dir.path().string(), "recovery", "status"}, "", {"DATABASE_URL=" + database.url()});
  EXPECT_EQ(by_environment.status, 0) << by_environment.err;
  EXPECT_NE(by_environment.out.find("NOT CONFIGURED"), std::string::npos);
  auto admins = run_grelk({"-s", dir.path().string(), "admin", "list"}, "", {"DATABASE_URL=" + database.url()});
  EXPECT_EQ(admins.status, 0) << admins.err;
  EXPECT_NE(admins.out.find("No administrators found."), std::string::npos) << admins.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));
}

TEST(DatabaseRunner, FailuresToConnectEndWithLibpqsMessage) {
  TestDatabase database;
  TempDir dir;
  LocalPort refusing(LocalPort::Kind::Refusing);
  LocalPort silent(LocalPort::Kind::Silent);
  std::string wrong_password = database.url();
  const std::size_t colon = wrong_password.find(':', std::string("postgresql://").size());
  wrong_password.replace(colon + 1, wrong_password.find('@') - colon - 1, "Wr0ng:p%40ss");
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"postgres://grelk:secret@127.0.0.1:" + std::to_string(refusing.port()) + "/grelk",
       "connection to server at \"127.0.0.1\", port " + std::to_string(refusing.port()) +
           " failed: Connection refused"},
      {"postgres://grelk:secret@127.0.0.1:" + std::to_string(silent.port()) + "/grelk?connect_timeout=2",
       "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) + " failed: timeout expired"},
      {"host=127.0.0.1 password=secret", "invalid database URL: it must start with postgres:// or postgresql://"},
      {"postgres://grelk:p@ss@127.0.0.1/grelk",
       "invalid database URL: an \"@\" in the user name or password must be written as %40"},
  };
  for (const Case& c : cases) {
    auto result = run_grelk({"-s", dir.path().string(), "--database-url", c.url, "recovery", "status"});
    EXPECT_EQ(result.status, 1) << c.url;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: " + c.error + "\n") << c.url;
  }
  auto denied = run_grelk({"-s", dir.path().string(), "--database-url", wrong_password, "admin", "list"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("password authentication failed for user \"grelk\""), std::string::npos) << denied.err;
  EXPECT_EQ(denied.err.find("Wr0ng"), std::string::npos) << denied.err;
}

}  // namespace
}  // namespace grelk::e2e
