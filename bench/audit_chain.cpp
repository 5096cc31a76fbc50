// `dual-control verify-chain` on a chain of 100,000 audit rows: connecting,
// reading every link and walking them, beside psql fetching the same rows
// from the same server in the same run ("psql_ms", and "verify_per_psql":
// the median of the per-iteration ratios).
//
// Needs the test server: scripts/test-postgres run build/release/bench/bench_audit_chain

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "db/audit_chain.h"
#include "db/connection.h"
#include "db/repositories/dual_control.h"

namespace {

constexpr int kRows = 100'000;
constexpr const char* kDatabase = "bench_audit_chain";
constexpr const char* kChainQuery = "SELECT id, previous_hash, entry_hash FROM dual_control_audit_log ORDER BY id ASC";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void run(const std::string& url, const std::string& sql) {
  auto connection = grelk::db::Connection::open(url);
  if (!connection || !connection->execute(sql)) std::abort();
}

// A database copied from the test template holding the chain; dropped at exit.
class ChainDatabase {
 public:
  ChainDatabase() : server_url_(env("GRELK_TEST_DATABASE_URL")) {
    const std::string template_name = env("GRELK_TEST_DATABASE_TEMPLATE");
    if (server_url_.empty() || template_name.empty()) return;
    run(server_url_, std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)");
    run(server_url_, std::string("CREATE DATABASE ") + kDatabase + " TEMPLATE " + template_name);
    // The server's URL names its database as the path: ".../postgres?host=...".
    const std::size_t query = server_url_.find('?');
    url_ = server_url_.substr(0, server_url_.rfind('/', query) + 1) + kDatabase + server_url_.substr(query);
    // Hashes of the size the web service writes (64 hex digits), linked.
    run(url_,
        "INSERT INTO dual_control_audit_log (request_id, operation_name, operation_details, initiated_by, "
        "approvers, result, previous_hash, entry_hash) "
        "SELECT 'APRV-' || i, 'ca.create_intermediate', '{\"common_name\": \"Issuing CA\"}', 'carol', "
        "'{alice,bob}', 'SUCCESS', "
        "CASE WHEN i = 1 THEN 'GENESIS-DUALCONTROL-AUDIT' ELSE encode(sha256(int8send(i - 1)), 'hex') END, "
        "encode(sha256(int8send(i)), 'hex') FROM generate_series(1, " +
            std::to_string(kRows) + ") AS i");
    run(url_, "VACUUM ANALYZE dual_control_audit_log");
  }
  ~ChainDatabase() {
    if (!url_.empty()) run(server_url_, std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)");
  }
  const std::string& url() const { return url_; }

 private:
  std::string server_url_;
  std::string url_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_VerifyChainOf100kRows(benchmark::State& bench) {
  static ChainDatabase database;
  if (database.url().empty()) {
    bench.SkipWithError("no test server: run through scripts/test-postgres run");
    return;
  }
  std::vector<double> psql_times, ratios;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto connection = grelk::db::Connection::open(database.url());
    if (!connection) std::abort();
    auto links = grelk::db::DualControlRepository(*connection).get_chain_links();
    if (!links) std::abort();
    const grelk::db::ChainCheck check = grelk::db::check_chain(*links, grelk::db::kDualControlGenesis);
    const double verify_seconds = seconds_since(start);
    if (!check.valid() || check.entries != kRows) std::abort();
    bench.SetIterationTime(verify_seconds);

    const auto psql_start = std::chrono::steady_clock::now();
    if (grelk::bench::run_quietly({"psql", "-X", "-q", "-A", "-t", "-d", database.url(), "-c", kChainQuery}) != 0) {
      std::abort();
    }
    const double psql_seconds = seconds_since(psql_start);
    psql_times.push_back(psql_seconds);
    ratios.push_back(verify_seconds / psql_seconds);
  }
  bench.counters["psql_ms"] = median(psql_times) * 1000;
  bench.counters["verify_per_psql"] = median(ratios);
}
BENCHMARK(BM_VerifyChainOf100kRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
