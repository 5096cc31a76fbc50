// `cert issue -q` from an ECDSA P-256 CA in states of 10, 1,000 and 10,000
// certificates (about 1.6 KB each in state.json, as real ones are), beside
// `openssl req -x509` signing a comparable certificate from the same CA in
// the same run:
//   BM_IssueInShell      the command inside a running shell (key, signature,
//                        one save of state.json, three files)
//   BM_IssueCommandLine  grelk-shell -c "cert issue -q ..." as a new process
//                        (adds the start-up and the reading of state.json)
//   BM_OpensslReqX509    openssl req -x509 -CA ... with a new P-256 key
//   BM_IssueCommandLineOverIoFloor
//                        the command line beside the I/O it cannot do
//                        without, in the same iteration: one read of
//                        state.json and two writes of a file that size, each
//                        synced to the disk; `issue_per_floor` is the median
//                        of the paired ratios (at 10,000 and 100,000
//                        certificates, state.json some 15 and 150 MB)
// With GRELK_BENCH_FIXTURE_DIR set, the fixtures are made there and kept, for
// timing the command from outside.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ca.h"
#include "bench_support.h"
#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "shell/commands/repl.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::bench::shell_binary;
using grelk::bench::fake_pem;
using grelk::bench::QuietStdout;
using grelk::bench::run_quietly;
using grelk::bench::FixturesBySize;
using grelk::bench::write_text;
using grelk::core::AlgorithmId;
using grelk::shell::PersistedState;
using grelk::shell::ShellState;

constexpr const char* kCaId = "root-0000bench";

struct Fixture {
  fs::path dir;
  fs::path ca_certificate;
  fs::path ca_key;
};

// A real P-256 CA and `certificates` stored records under it.
const Fixture& fixture(std::size_t certificates) {
  static FixturesBySize<Fixture> fixtures;
  static std::map<std::size_t, Fixture> kept;
  const char* keep = std::getenv("GRELK_BENCH_FIXTURE_DIR");
  auto& made = keep ? kept : fixtures.made;
  if (auto it = made.find(certificates); it != made.end()) return it->second;
  fs::path dir;
  if (keep) {
    dir = fs::path(keep) / ("issue-" + std::to_string(certificates));
    fs::remove_all(dir);
    fs::create_directories(dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-issue-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
  }
  Fixture f{dir, dir / "ca.crt", dir / "ca.key"};

  const grelk::shell::StoredCa ca = grelk::bench::make_bench_ca(kCaId, certificates).record;
  write_text(f.ca_certificate, *ca.certificate_pem);
  write_text(f.ca_key, std::string(ca.private_key_pem->data(), ca.private_key_pem->size()));

  PersistedState state;
  state.cas[ca.id] = ca;
  std::mt19937 random(7);
  for (std::size_t i = 1; i <= certificates; ++i) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "%03zu", i);
    grelk::shell::StoredCertificate record;
    record.serial = serial;
    record.subject_cn = std::string("host-") + serial + ".example.com";
    record.subject_dn = "CN=" + record.subject_cn + ",O=Bench";
    record.issuer_id = kCaId;
    record.algorithm = AlgorithmId::EcdsaP256;
    record.profile = "tls-server";
    record.not_before = {1'700'000'000, 0};
    record.not_after = {1'731'536'000, 0};
    record.created_at = {1'700'000'000, 123'456'000};
    record.certificate_pem = fake_pem("CERTIFICATE", 1000, random);
    record.private_key_pem = grelk::SecretString(fake_pem("PRIVATE KEY", 160, random));
    state.certificates[record.serial] = std::move(record);
  }
  write_text(f.dir / "state.json", grelk::shell::render_state_json(state).value());
  return made.emplace(certificates, f).first->second;
}

void BM_IssueInShell(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  grelk::shell::StateOptions options;
  options.system_lock_marker = "/nonexistent/CA_LOCKED";
  auto state = ShellState::load(f.dir, options);
  if (!state) return bench.SkipWithError(state.error().message().c_str());
  QuietStdout quiet;
  for (auto _ : bench) {
    auto issued = grelk::shell::execute(*state, "cert issue -q --cn host.example --profile tls-server");
    if (!issued) return bench.SkipWithError(issued.error().message().c_str());
  }
}

void BM_IssueCommandLine(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  const std::string binary = shell_binary().string();
  setenv("GRELK_LOG", "", 1);  // set but empty: nothing logged
  for (auto _ : bench) {
    if (run_quietly({binary, "-s", f.dir.string(), "-c", "cert issue -q --cn host.example --profile tls-server"}) !=
        0) {
      return bench.SkipWithError("grelk-shell failed");
    }
  }
}

void BM_OpensslReqX509(benchmark::State& bench) {
  const Fixture& f = fixture(10);
  const std::string out = (f.dir / "openssl").string();
  for (auto _ : bench) {
    if (run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", out + ".key", "-out", out + ".crt", "-subj", "/O=Bench/CN=host.example", "-days",
                     "365", "-CA", f.ca_certificate.string(), "-CAkey", f.ca_key.string(), "-addext",
                     "subjectAltName=DNS:host.example", "-addext", "extendedKeyUsage=serverAuth", "-addext",
                     "keyUsage=critical,digitalSignature,keyEncipherment", "-addext",
                     "basicConstraints=CA:FALSE"}) != 0) {
      return bench.SkipWithError("openssl req failed");
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the file whole into a buffer of its size, then writes its bytes
// twice to a new file beside it, each time synced before the file is
// closed: the yardstick for a command that reads a state of that size and
// saves it (the save itself writes the new file once; the previous version
// is kept by a hard link).
double io_floor_seconds(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  std::string bytes(fs::file_size(file), '\0');
  {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const fs::path copy = file.parent_path() / "io-floor";
  for (int round = 0; round < 2; ++round) {
    ::unlink(copy.c_str());
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
  const double seconds = seconds_since(start);
  ::unlink(copy.c_str());
  return seconds;
}

void BM_IssueCommandLineOverIoFloor(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  const std::string binary = shell_binary().string();
  setenv("GRELK_LOG", "", 1);
  std::vector<double> ratios;
  double issue_total = 0;
  double floor_total = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    if (run_quietly({binary, "-s", f.dir.string(), "-c", "cert issue -q --cn host.example --profile tls-server"}) !=
        0) {
      return bench.SkipWithError("grelk-shell failed");
    }
    const double issue = seconds_since(start);
    const double floor = io_floor_seconds(f.dir / "state.json");
    bench.SetIterationTime(issue);
    issue_total += issue;
    floor_total += floor;
    ratios.push_back(issue / floor);
  }
  std::sort(ratios.begin(), ratios.end());
  const double iterations = static_cast<double>(bench.iterations());
  bench.counters["issue_ms"] = 1e3 * issue_total / iterations;
  bench.counters["floor_ms"] = 1e3 * floor_total / iterations;
  bench.counters["issue_per_floor"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  bench.counters["state_MB"] = static_cast<double>(fs::file_size(f.dir / "state.json")) / 1e6;
}

BENCHMARK(BM_IssueInShell)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IssueCommandLine)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslReqX509)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IssueCommandLineOverIoFloor)->Arg(10000)->Arg(100000)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
