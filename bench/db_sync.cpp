// `db sync` of a 10,000-certificate state into an empty database, beside a
// plain libpq loop that inserts the same rows (the CA, each certificate and
// the audit row of each) one statement each in one transaction, in the same
// run ("libpq_ms", "sync_per_libpq": the median of the per-iteration
// ratios); and a second `db sync` when nothing is new.
//
// Needs the test server: scripts/test-postgres run build/release/bench/bench_db_sync

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/encoding/pem.h"
#include "db/connection.h"
#include "shell/commands/db.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::shell::ShellState;

constexpr std::size_t kCertificates = 10'000;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The URL of another database on the test server, whose URL names its
// database as the path.
std::string database_url(const std::string& server_url, const std::string& database) {
  const std::size_t query = server_url.find('?');
  const std::size_t slash = server_url.rfind('/', query);
  return server_url.substr(0, slash + 1) + database + (query == std::string::npos ? "" : server_url.substr(query));
}

// Databases copied from the test template, dropped when done.
class Databases {
 public:
  Databases() : server_url_(env("GRELK_TEST_DATABASE_URL")), template_(env("GRELK_TEST_DATABASE_TEMPLATE")) {}
  bool available() const { return !server_url_.empty() && !template_.empty(); }
  std::string create(const std::string& name) {
    run("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    run("CREATE DATABASE " + name + " TEMPLATE " + template_);
    return database_url(server_url_, name);
  }
  void drop(const std::string& name) { run("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }

 private:
  void run(const std::string& sql) {
    auto connection = grelk::db::Connection::open(server_url_);
    if (!connection || !connection->execute(sql)) std::abort();
  }
  std::string server_url_;
  std::string template_;
};

struct Fixture {
  fs::path dir;
  std::optional<ShellState> state;
  std::vector<grelk::Bytes> ders;  // of the certificates, for the plain loop
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    made.dir = pattern;
    const auto persisted = grelk::bench::make_state(kCertificates);
    grelk::bench::write_text(made.dir / "state.json", grelk::shell::render_state_json(persisted).value());
    grelk::shell::StateOptions options;
    options.system_lock_marker = "/nonexistent/CA_LOCKED";
    made.state.emplace(ShellState::load(made.dir, options).value());
    for (const auto& [serial, cert] : persisted.certificates) {
      made.ders.push_back(grelk::pem::decode_first_block(*cert.certificate_pem).value());
    }
    return made;
  }();
  return f;
}

struct FixtureCleanup {
  ~FixtureCleanup() {
    std::error_code ignored;
    fs::remove_all(fixture().dir, ignored);
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The sync prints a line per item: to /dev/null, not into the report.
double timed_sync(const ShellState& state, const std::string& url) {
  grelk::bench::QuietStdout quiet;
  const auto start = std::chrono::steady_clock::now();
  auto synced = grelk::shell::sync_to_database(state, url);
  std::fflush(stdout);
  const double seconds = seconds_since(start);
  if (!synced) std::abort();
  return seconds;
}

// The same rows with libpq alone: text parameters (the DER in binary), one
// statement per row, one transaction.
double timed_plain_loop(const ShellState& state, const std::vector<grelk::Bytes>& ders, const std::string& url) {
  PGconn* connection = PQconnectdb(url.c_str());
  if (PQstatus(connection) != CONNECTION_OK) std::abort();
  auto exec = [&](const char* sql, const std::vector<std::string>& text, const grelk::Bytes* binary, int binary_at) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool is_binary = binary && static_cast<int>(i) == binary_at;
      values.push_back(is_binary ? reinterpret_cast<const char*>(binary->data()) : text[i].c_str());
      lengths.push_back(is_binary ? static_cast<int>(binary->size()) : 0);
      formats.push_back(is_binary ? 1 : 0);
    }
    PGresult* result = PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                    lengths.data(), formats.data(), 0);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) std::abort();
    PQclear(result);
  };
  const auto start = std::chrono::steady_clock::now();
  PQclear(PQexec(connection, "BEGIN"));
  exec("INSERT INTO ca_state (ca_id, ca_type, common_name, algorithm) VALUES ($1, $2, $3, $4)",
       {"ca-1", "root", "Bench Root CA", "ECDSA P-256"}, nullptr, -1);
  exec("INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)",
       {"ca_created", "system", "ca", "ca-1", R"({"common_name": "Bench Root CA"})"}, nullptr, -1);
  std::size_t i = 0;
  for (const auto* cert : state.list_certificates()) {
    exec("INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
         "not_before, not_after) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
         {cert->serial, cert->subject_cn, cert->subject_dn, cert->issuer_id, "", "ECDSA P-256", cert->profile,
          "2023-11-14 22:13:20+00", "2024-11-13 22:13:20+00"},
         &ders[i++], 4);
    exec("INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)",
         {"certificate_issued", "system", "certificate", cert->serial,
          "{\"subject_cn\": \"" + cert->subject_cn + "\", \"issuer_id\": \"ca-1\", \"profile\": \"tls-server\"}"},
         nullptr, -1);
  }
  PQclear(PQexec(connection, "COMMIT"));
  const double seconds = seconds_since(start);
  PQfinish(connection);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The fixture, or nothing (and the benchmark marked failed) without a test server.
Fixture* fixture_with_server(benchmark::State& bench, const Databases& databases) {
  if (!databases.available()) {
    bench.SkipWithError("no test server: run through scripts/test-postgres run");
    return nullptr;
  }
  static FixtureCleanup cleanup;
  return &fixture();
}

void BM_SyncIntoEmptyDatabase(benchmark::State& bench) {
  Databases databases;
  Fixture* made = fixture_with_server(bench, databases);
  if (!made) return;
  Fixture& f = *made;
  std::vector<double> sync_times, plain_times, ratios;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string sync_url = databases.create("bench_sync");
    const std::string plain_url = databases.create("bench_plain");
    bench.ResumeTiming();
    const double sync_seconds = timed_sync(*f.state, sync_url);
    bench.SetIterationTime(sync_seconds);
    bench.PauseTiming();
    const double plain_seconds = timed_plain_loop(*f.state, f.ders, plain_url);
    sync_times.push_back(sync_seconds);
    plain_times.push_back(plain_seconds);
    ratios.push_back(sync_seconds / plain_seconds);
    databases.drop("bench_sync");
    databases.drop("bench_plain");
    bench.ResumeTiming();
  }
  bench.counters["sync_ms"] = 1e3 * median(sync_times);
  bench.counters["libpq_ms"] = 1e3 * median(plain_times);
  bench.counters["sync_per_libpq"] = median(ratios);
}

void BM_SecondSyncWithNothingNew(benchmark::State& bench) {
  Databases databases;
  Fixture* made = fixture_with_server(bench, databases);
  if (!made) return;
  Fixture& f = *made;
  const std::string url = databases.create("bench_again");
  timed_sync(*f.state, url);
  std::vector<double> times;
  for (auto _ : bench) {
    const double seconds = timed_sync(*f.state, url);
    bench.SetIterationTime(seconds);
    times.push_back(seconds);
  }
  databases.drop("bench_again");
  bench.counters["median_ms"] = 1e3 * median(times);
}

BENCHMARK(BM_SyncIntoEmptyDatabase)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondSyncWithNothingNew)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
