/*
 * Sets up PostgreSQL databases and local TCP ports for tests. TestDatabase reads the server URL
 * and the template name from the environment, creates a uniquely named copy of the template
 * through psql and rewrites the server URL to point at that copy. psql and wait_for_lock_waiters
 * run through the rewritten URL, and the destructor drops the copy through the server URL.
 * LocalPort keeps a loopback socket on a kernel-chosen port open for its lifetime.
 */
#include "testing/database.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace grelk::testing {
namespace {

std::string required_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a blank variable fails the test just as a missing one does.
  if (!value || !*value) {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the db tests through scripts/test-postgres run ... "
                             "(scripts/test does)");
  }
  return value;
}

CommandResult run_psql(const std::string& url, const std::string& sql) {
  // -X skips the startup file, -A -t give unaligned rows without headers, and ON_ERROR_STOP turns
  // an SQL error into a nonzero exit status.
  return run({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql});
}

}  // namespace

LocalPort::LocalPort(Kind kind) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The zeroed address leaves port 0, so the kernel picks a free port, which getsockname then
  // reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (kind == Kind::Silent && ::listen(fd_, 16) != 0)) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a local TCP port");
  }
  port_ = ntohs(address.sin_port);
}

LocalPort::~LocalPort() { ::close(fd_); }

std::string test_database_url(const std::string& server_url, const std::string& database) {
  // The helper's URL names its database as the path: ".../postgres?host=...".
  const std::size_t query = server_url.find('?');
  const std::size_t slash = server_url.rfind('/', query);
  // ".../postgres?host=/tmp" with "db1" gives ".../db1?host=/tmp". Without a '?', rfind searches
  // from npos, that is the whole string, and nothing is appended.
  return server_url.substr(0, slash + 1) + database + (query == std::string::npos ? "" : server_url.substr(query));
}

TestDatabase::TestDatabase() : server_url_(required_env("GRELK_TEST_DATABASE_URL")) {
  const std::string template_name = required_env("GRELK_TEST_DATABASE_TEMPLATE");
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // The pid, a process-wide counter and a random part keep names apart both within one process and
  // between concurrent ones. The name holds only letters, digits and underscores, so it goes into
  // the SQL unquoted.
  name_ = "grelk_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 1000000);
  auto created = run_psql(server_url_, "CREATE DATABASE " + name_ + " TEMPLATE " + template_name);
  if (created.status != 0) throw std::runtime_error("cannot create the test database: " + created.err);
  url_ = test_database_url(server_url_, name_);
}

TestDatabase::~TestDatabase() {
  try {
    // WITH (FORCE) ends any sessions still connected to the copy before dropping it.
    run_psql(server_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The server goes away with its directory at the end of the run.
  }
}

std::string TestDatabase::psql(const std::string& sql) const {
  auto result = run_psql(url_, sql);
  if (result.status != 0) throw std::runtime_error("psql failed: " + result.err + "\nSQL: " + sql);
  return result.out;
}

void TestDatabase::wait_for_lock_waiters(int count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  for (;;) {
    const std::string waiting = psql(sql);
    // psql returns the count followed by a line feed, and stoi stops at it.
    if (std::stoi(waiting) >= count) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("only " + waiting + " sessions wait for a lock, not " + std::to_string(count));
    }
    // Polled: the other sessions' progress, not this pause, decides when.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace grelk::testing
