// `db sync` of a 10,000-certificate state into an empty database, beside
// two floors that write the same rows (the CA, each certificate and the
// audit row of each) in one transaction, in the same run: a plain libpq loop
// of one statement per row ("libpq_ms", "sync_per_libpq") and COPY
// ("copy_ms", "sync_per_copy"), each ratio the median of the per-iteration
// ratios. Then a second `db sync` when nothing is new, beside loading the
// state alone ("load_ms", "second_per_load": loading and syncing over
// loading), in process and as whole commands.
//
// Needs the test server: scripts/test-postgres run build/release/bench/bench_db_sync

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/encoding/hex.h"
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
  std::vector<grelk::Bytes> ders;  // of the certificates, for the floors
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    made.dir = pattern;
    const auto persisted = grelk::bench::make_state(kCertificates);
    grelk::bench::write_text(made.dir / "state.json", grelk::shell::render_state_json(persisted).value());
    for (const auto& [serial, cert] : persisted.certificates) {
      made.ders.push_back(grelk::pem::decode_first_block(*cert.certificate_pem).value());
    }
    return made;
  }();
  return f;
}

// The state as the shell loads it (which locks its directory while it lives).
ShellState load_state(const fs::path& dir) {
  grelk::shell::StateOptions options;
  options.system_lock_marker = "/nonexistent/CA_LOCKED";
  return ShellState::load(dir, options).value();
}

struct FixtureCleanup {
  ~FixtureCleanup() {
    // Kept for timing or profiling single commands on the same state.
    if (std::getenv("GRELK_BENCH_KEEP") != nullptr) {
      std::fprintf(stderr, "fixture kept in %s\n", fixture().dir.c_str());
      return;
    }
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

PGconn* connect_or_abort(const std::string& url) {
  PGconn* connection = PQconnectdb(url.c_str());
  if (PQstatus(connection) != CONNECTION_OK) std::abort();
  return connection;
}

// One statement with text parameters (the one at `binary_at` in binary),
// waiting for its reply.
void exec(PGconn* connection, const char* sql, const std::vector<std::string>& text,
          const grelk::Bytes* binary = nullptr, int binary_at = -1) {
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
}

// The CA's row and its audit row, as both floors write them.
void insert_ca(PGconn* connection) {
  exec(connection, "INSERT INTO ca_state (ca_id, ca_type, common_name, algorithm) VALUES ($1, $2, $3, $4)",
       {"ca-1", "root", "Bench Root CA", "ECDSA P-256"});
  exec(connection,
       "INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)",
       {"ca_created", "system", "ca", "ca-1", R"({"common_name": "Bench Root CA"})"});
}

std::string audit_details(const grelk::shell::StoredCertificate& cert) {
  return "{\"subject_cn\": \"" + cert.subject_cn + "\", \"issuer_id\": \"ca-1\", \"profile\": \"tls-server\"}";
}

constexpr const char* kNotBefore = "2023-11-14 22:13:20+00";
constexpr const char* kNotAfter = "2024-11-13 22:13:20+00";

// The same rows with libpq alone: text parameters (the DER in binary), one
// statement per row, one transaction.
double timed_plain_loop(const ShellState& state, const std::vector<grelk::Bytes>& ders, const std::string& url) {
  PGconn* connection = connect_or_abort(url);
  const auto start = std::chrono::steady_clock::now();
  PQclear(PQexec(connection, "BEGIN"));
  insert_ca(connection);
  std::size_t i = 0;
  for (const auto* cert : state.list_certificates()) {
    exec(connection,
         "INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
         "not_before, not_after) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
         {cert->serial, cert->subject_cn, cert->subject_dn, cert->issuer_id, "", "ECDSA P-256", cert->profile,
          kNotBefore, kNotAfter},
         &ders[i++], 4);
    exec(connection,
         "INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)",
         {"certificate_issued", "system", "certificate", cert->serial, audit_details(*cert)});
  }
  PQclear(PQexec(connection, "COMMIT"));
  const double seconds = seconds_since(start);
  PQfinish(connection);
  return seconds;
}

// Sends rows in COPY's text format (none of the bench's values needs
// escaping beyond the bytea's backslash).
void copy_rows(PGconn* connection, const char* sql, const std::vector<std::string>& lines) {
  PGresult* started = PQexec(connection, sql);
  if (PQresultStatus(started) != PGRES_COPY_IN) std::abort();
  PQclear(started);
  std::string chunk;
  for (const std::string& line : lines) {
    chunk += line;
    if (chunk.size() > (1u << 20)) {
      if (PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) != 1) std::abort();
      chunk.clear();
    }
  }
  if (!chunk.empty() && PQputCopyData(connection, chunk.data(), static_cast<int>(chunk.size())) != 1) std::abort();
  if (PQputCopyEnd(connection, nullptr) != 1) std::abort();
  PGresult* ended = PQgetResult(connection);
  if (PQresultStatus(ended) != PGRES_COMMAND_OK) std::abort();
  PQclear(ended);
  PQclear(PQgetResult(connection));
}

// The same rows by COPY, the fastest way in: the floor of any sync.
double timed_copy(const ShellState& state, const std::vector<grelk::Bytes>& ders, const std::string& url) {
  PGconn* connection = connect_or_abort(url);
  const auto start = std::chrono::steady_clock::now();
  PQclear(PQexec(connection, "BEGIN"));
  insert_ca(connection);
  std::vector<std::string> certificates, audits;
  std::size_t i = 0;
  for (const auto* cert : state.list_certificates()) {
    certificates.push_back(cert->serial + "\t" + cert->subject_cn + "\t" + cert->subject_dn + "\t" + cert->issuer_id +
                           "\t\\\\x" + grelk::hex::encode(ders[i++]) + "\tECDSA P-256\t" + cert->profile + "\t" +
                           kNotBefore + "\t" + kNotAfter + "\n");
    audits.push_back("certificate_issued\tsystem\tcertificate\t" + cert->serial + "\t" + audit_details(*cert) + "\n");
  }
  copy_rows(connection,
            "COPY certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
            "not_before, not_after) FROM STDIN",
            certificates);
  copy_rows(connection, "COPY audit_log (action, actor, target_type, target_id, details) FROM STDIN", audits);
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
  const ShellState state = load_state(f.dir);
  std::vector<double> sync_times, plain_times, copy_times, per_libpq, per_copy;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string sync_url = databases.create("bench_sync");
    const std::string plain_url = databases.create("bench_plain");
    const std::string copy_url = databases.create("bench_copy");
    bench.ResumeTiming();
    const double sync_seconds = timed_sync(state, sync_url);
    bench.SetIterationTime(sync_seconds);
    bench.PauseTiming();
    const double plain_seconds = timed_plain_loop(state, f.ders, plain_url);
    const double copy_seconds = timed_copy(state, f.ders, copy_url);
    sync_times.push_back(sync_seconds);
    plain_times.push_back(plain_seconds);
    copy_times.push_back(copy_seconds);
    per_libpq.push_back(sync_seconds / plain_seconds);
    per_copy.push_back(sync_seconds / copy_seconds);
    for (const char* name : {"bench_sync", "bench_plain", "bench_copy"}) databases.drop(name);
    bench.ResumeTiming();
  }
  bench.counters["sync_ms"] = 1e3 * median(sync_times);
  bench.counters["libpq_ms"] = 1e3 * median(plain_times);
  bench.counters["copy_ms"] = 1e3 * median(copy_times);
  bench.counters["sync_per_libpq"] = median(per_libpq);
  bench.counters["sync_per_copy"] = median(per_copy);
}

void BM_SecondSyncWithNothingNew(benchmark::State& bench) {
  Databases databases;
  Fixture* made = fixture_with_server(bench, databases);
  if (!made) return;
  Fixture& f = *made;
  const std::string url = databases.create("bench_again");
  timed_sync(load_state(f.dir), url);
  std::vector<double> load_times, times, per_load;
  for (auto _ : bench) {
    auto start = std::chrono::steady_clock::now();
    std::optional<ShellState> state(load_state(f.dir));
    const double load_seconds = seconds_since(start);
    state.reset();
    start = std::chrono::steady_clock::now();
    state.emplace(load_state(f.dir));
    const double loaded = seconds_since(start);
    const double seconds = loaded + timed_sync(*state, url);
    state.reset();
    bench.SetIterationTime(seconds);
    load_times.push_back(load_seconds);
    times.push_back(seconds);
    per_load.push_back(seconds / load_seconds);
  }
  databases.drop("bench_again");
  bench.counters["median_ms"] = 1e3 * median(times);
  bench.counters["load_ms"] = 1e3 * median(load_times);
  bench.counters["second_per_load"] = median(per_load);
}

// The same as whole commands, each run paired with one that only loads the
// state (`--command version`): what an operator waits for.
void BM_SecondSyncWholeCommand(benchmark::State& bench) {
  Databases databases;
  Fixture* made = fixture_with_server(bench, databases);
  if (!made) return;
  Fixture& f = *made;
  const std::string url = databases.create("bench_again");
  timed_sync(load_state(f.dir), url);
  const std::string binary = grelk::bench::shell_binary().string();
  auto timed_run = [&](const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (grelk::bench::run_quietly({binary, "-s", f.dir.string(), "-c", command}) != 0) std::abort();
    return seconds_since(start);
  };
  std::vector<double> load_times, times, per_load;
  for (auto _ : bench) {
    const double load_seconds = timed_run("version");
    const double seconds = timed_run("db sync " + url);
    bench.SetIterationTime(seconds);
    load_times.push_back(load_seconds);
    times.push_back(seconds);
    per_load.push_back(seconds / load_seconds);
  }
  databases.drop("bench_again");
  bench.counters["median_ms"] = 1e3 * median(times);
  bench.counters["load_ms"] = 1e3 * median(load_times);
  bench.counters["second_per_load"] = median(per_load);
}

BENCHMARK(BM_SyncIntoEmptyDatabase)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondSyncWithNothingNew)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondSyncWholeCommand)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
