#pragma once
// A database of its own for each test that needs PostgreSQL (CTest label
// `db`), copied from the template that scripts/test-postgres makes from the
// test schema, and dropped at the end of the test:
//
//   testing::TestDatabase database;
//   auto connection = db::Connection::open(database.url());
//   EXPECT_EQ(database.psql("SELECT count(*) FROM ca_state"), "0\n");
//
// Run such tests through the helper, which starts a throwaway server:
//   scripts/test-postgres run ctest --test-dir build/test -L db
// Without it (GRELK_TEST_DATABASE_URL unset) the test fails: a missing server
// must never pass for a skipped test.

#include <string>

#include "testing/testing.h"

namespace grelk::testing {

class TestDatabase {
 public:
  // Throws (failing the test) when no test server is configured or the copy
  // cannot be made.
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A postgresql:// URL of this database, password included.
  const std::string& url() const { return url_; }

  // Runs SQL through psql on this database: the rows unaligned, one per line,
  // columns joined by "|". Throws when psql fails.
  std::string psql(const std::string& sql) const;

  // Waits until at least `count` sessions on this database wait for a lock
  // (a row, a table, an advisory lock) that another session holds: how a
  // test that holds such a lock knows other processes have reached it.
  // Throws when they have not after two minutes.
  void wait_for_lock_waiters(int count) const;

 private:
  std::string server_url_;
  std::string name_;
  std::string url_;
};

// A TCP port on 127.0.0.1 held for the life of the object: bound only, so a
// connection is refused at once, or listening without ever accepting or
// answering, so a client waits until its own time-out.
class LocalPort {
 public:
  enum class Kind { Refusing, Silent };
  explicit LocalPort(Kind kind);
  ~LocalPort();
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The URL of `database` on the test server.
std::string test_database_url(const std::string& server_url, const std::string& database);

}  // namespace grelk::testing
