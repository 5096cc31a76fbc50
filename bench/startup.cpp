// Start-up of grelk-shell with a state of 10,000 issued certificates (about
// 16 MB of state.json): to the first prompt of the interactive shell on a
// terminal, and a whole `--command version` run, beside the time `cat` needs
// just to read the same file.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "shell/state/records.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::bench::shell_binary;
using grelk::bench::run_quietly;

constexpr int kCertificates = 10000;

std::string base64_lines(std::size_t bytes, unsigned seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t chars = (bytes + 2) / 3 * 4;
  for (std::size_t i = 0; i < chars; ++i) {
    seed = seed * 1103515245u + 12345u;
    text.push_back(kAlphabet[(seed >> 16) % 64]);
    if (i % 64 == 63) text.push_back('\n');
  }
  if (text.back() != '\n') text.push_back('\n');
  return text;
}

// A state directory like one that issued 10,000 ECDSA P-256 certificates.
class LargeState {
 public:
  LargeState() {
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    grelk::shell::PersistedState state;
    grelk::shell::StoredCa ca;
    ca.id = "root-ca";
    ca.common_name = "Bench Root CA";
    ca.algorithm = grelk::core::AlgorithmId::EcdsaP256;
    ca.created_at = {1767225600, 0};
    ca.expires_at = {2398377600, 0};
    ca.serial_counter = kCertificates;
    ca.certificate_pem = "-----BEGIN CERTIFICATE-----\n" + base64_lines(700, 1) + "-----END CERTIFICATE-----\n";
    state.cas.emplace(ca.id, ca);
    for (int i = 1; i <= kCertificates; ++i) {
      grelk::shell::StoredCertificate cert;
      char serial[16];
      std::snprintf(serial, sizeof serial, "%03d", i);
      cert.serial = serial;
      cert.subject_cn = "host-" + std::to_string(i) + ".example.org";
      cert.subject_dn = "CN=" + cert.subject_cn + ", O=Example, C=US";
      cert.issuer_id = ca.id;
      cert.algorithm = grelk::core::AlgorithmId::EcdsaP256;
      cert.profile = "tls-server";
      cert.not_before = cert.created_at = {1767225600 + i, 0};
      cert.not_after = {1798761600 + i, 0};
      cert.certificate_pem =
          "-----BEGIN CERTIFICATE-----\n" + base64_lines(640, static_cast<unsigned>(i)) + "-----END CERTIFICATE-----\n";
      std::string key = "-----BEGIN PRIVATE KEY-----\n" + base64_lines(138, static_cast<unsigned>(i) + 7u) +
                        "-----END PRIVATE KEY-----\n";
      cert.private_key_pem = grelk::SecretString(key.begin(), key.end());
      state.certificates.emplace(cert.serial, std::move(cert));
    }
    auto text = grelk::shell::render_state_json(state);
    if (!text) std::abort();
    std::ofstream(dir_ / "state.json", std::ios::binary) << *text;
  }
  ~LargeState() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

const LargeState& large_state() {
  static const LargeState state;
  return state;
}

void BM_CatStateFile(benchmark::State& bench) {
  const auto path = (large_state().dir() / "state.json").string();
  for (auto _ : bench) {
    if (run_quietly({"cat", path}) != 0) bench.SkipWithError("cat failed");
  }
  bench.counters["state_bytes"] = static_cast<double>(fs::file_size(path));
}

void BM_CommandVersion(benchmark::State& bench) {
  const auto binary = shell_binary().string();
  const auto dir = large_state().dir().string();
  for (auto _ : bench) {
    if (run_quietly({binary, "-s", dir, "-c", "version"}) != 0) bench.SkipWithError("grelk-shell failed");
  }
}

// From the start of the process to "grelk> " on its terminal; the shell is
// then ended with Ctrl-D outside the timing.
void BM_StartupToFirstPrompt(benchmark::State& bench) {
  const auto binary = shell_binary().string();
  const auto dir = large_state().dir().string();
  for (auto _ : bench) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      bench.SkipWithError("forkpty failed");
      break;
    }
    if (pid == 0) {
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TERM", "xterm", 1);
      ::setenv("HOME", dir.c_str(), 1);
      ::execl(binary.c_str(), binary.c_str(), "-s", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string seen;
    char buffer[4096];
    while (seen.find("grelk> ") == std::string::npos) {
      ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    bench.PauseTiming();
    if (seen.find("grelk> ") == std::string::npos) bench.SkipWithError("no prompt");
    if (::write(master, "\x04", 1) < 0) bench.SkipWithError("cannot end the shell");
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    bench.ResumeTiming();
  }
}

BENCHMARK(BM_CatStateFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartupToFirstPrompt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
