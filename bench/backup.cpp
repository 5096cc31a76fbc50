// `backup create` and `backup restore` of a state directory like one that
// issued 10,000 certificates (state.json of about 16 MB, and certs/<serial>/
// with cert.crt, cert.key and chain.crt for each), as whole grelk-shell runs,
// beside tar doing the same to the same files in the same run:
//   BM_BackupCreate   grelk-shell -c "backup create -o ..."
//   BM_TarCreate      tar -czf of state.json, the CA directory, certs, crls
//                     and audit.log
//   BM_BackupRestore  grelk-shell -c "backup restore ..." on a terminal,
//                     answering its two questions, into a fresh directory
//   BM_TarExtract     tar -xzf of the tar archive into a fresh directory

#include <benchmark/benchmark.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "shell/state/records.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::bench::fake_pem;
using grelk::bench::run_quietly;
using grelk::bench::shell_binary;
using grelk::bench::write_text;

constexpr int kCertificates = 10000;
constexpr const char* kCaId = "root-0000bench";

struct Fixture {
  fs::path root;         // removed at exit, unless GRELK_BENCH_KEEP is set
  fs::path state;        // the state directory
  fs::path backup;       // one backup of it made by grelk-shell
  fs::path tar_archive;  // the same files archived by tar
  ~Fixture() {
    // Kept for timing or profiling single commands on the same files.
    if (std::getenv("GRELK_BENCH_KEEP") != nullptr) {
      std::fprintf(stderr, "fixture kept in %s\n", root.c_str());
      return;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// The files tar archives: what a backup holds of this state.
std::vector<std::string> tar_members() { return {"state.json", kCaId, "certs", "crls", "audit.log"}; }

const Fixture& fixture() {
  static Fixture f = [] {
    std::string pattern = (fs::temp_directory_path() / "grelk-bench-backup-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    Fixture made;
    made.root = pattern;
    made.state = made.root / "state";
    fs::create_directories(made.state / kCaId);
    std::mt19937 random(11);
    grelk::shell::PersistedState state;
    grelk::shell::StoredCa ca;
    ca.id = kCaId;
    ca.common_name = "Bench Root CA";
    ca.algorithm = grelk::core::AlgorithmId::EcdsaP256;
    ca.created_at = {1'700'000'000, 0};
    ca.expires_at = {2'400'000'000, 0};
    ca.serial_counter = kCertificates;
    ca.certificate_pem = fake_pem("CERTIFICATE", 1000, random);
    ca.private_key_pem = grelk::SecretString(fake_pem("PRIVATE KEY", 160, random));
    write_text(made.state / kCaId / "ca.crt", *ca.certificate_pem);
    write_text(made.state / kCaId / "ca.key", std::string(ca.private_key_pem->begin(), ca.private_key_pem->end()));
    state.cas[ca.id] = ca;
    for (int i = 1; i <= kCertificates; ++i) {
      char serial[24];
      std::snprintf(serial, sizeof serial, "%03d", i);
      grelk::shell::StoredCertificate record;
      record.serial = serial;
      record.subject_cn = std::string("host-") + serial + ".example.com";
      record.subject_dn = "CN=" + record.subject_cn + ",O=Bench";
      record.issuer_id = kCaId;
      record.algorithm = grelk::core::AlgorithmId::EcdsaP256;
      record.profile = "tls-server";
      record.not_before = {1'700'000'000, 0};
      record.not_after = {1'731'536'000, 0};
      record.created_at = {1'700'000'000, 0};
      record.certificate_pem = fake_pem("CERTIFICATE", 1000, random);
      const std::string key = fake_pem("PRIVATE KEY", 160, random);
      record.private_key_pem = grelk::SecretString(key);
      const fs::path dir = made.state / "certs" / serial;
      fs::create_directories(dir);
      write_text(dir / "cert.crt", *record.certificate_pem);
      write_text(dir / "cert.key", key);
      write_text(dir / "chain.crt", *record.certificate_pem + *ca.certificate_pem);
      state.certificates[record.serial] = std::move(record);
    }
    write_text(made.state / "state.json", grelk::shell::render_state_json(state).value());
    fs::create_directories(made.state / "crls" / kCaId);
    write_text(made.state / "crls" / kCaId / "crl-1.der", std::string(600, 'c'));
    write_text(made.state / "audit.log", std::string(4000, 'a'));

    fs::create_directories(made.root / "backup");
    if (run_quietly({shell_binary().string(), "-s", made.state.string(), "-c",
                     "backup create -o " + (made.root / "backup" / "x").string()}) != 0) {
      std::abort();
    }
    made.backup = fs::directory_iterator(made.root / "backup")->path();
    made.tar_archive = made.root / "files.tar.gz";
    std::vector<std::string> tar = {"tar", "-czf", made.tar_archive.string(), "-C", made.state.string()};
    for (const auto& m : tar_members()) tar.push_back(m);
    if (run_quietly(tar) != 0) std::abort();
    return made;
  }();
  return f;
}

void reset(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void BM_BackupCreate(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path out = f.root / "create-out";
  for (auto _ : bench) {
    bench.PauseTiming();
    reset(out);
    bench.ResumeTiming();
    if (run_quietly(
            {shell_binary().string(), "-s", f.state.string(), "-c", "backup create -o " + (out / "x").string()}) != 0) {
      bench.SkipWithError("backup create failed");
    }
  }
  bench.counters["archive_bytes"] = static_cast<double>(fs::file_size(f.backup));
}

void BM_TarCreate(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path out = f.root / "tar-out";
  std::vector<std::string> command = {"tar", "-czf", (out / "x.tar.gz").string(), "-C", f.state.string()};
  for (const auto& m : tar_members()) command.push_back(m);
  for (auto _ : bench) {
    bench.PauseTiming();
    reset(out);
    bench.ResumeTiming();
    if (run_quietly(command) != 0) bench.SkipWithError("tar -czf failed");
  }
  bench.counters["archive_bytes"] = static_cast<double>(fs::file_size(f.tar_archive));
}

// The shell on a terminal: the keys "n" (not encrypted) and "y" (go on) are
// typed ahead, and the run ends when the shell does.
int restore_on_terminal(const fs::path& state, const fs::path& backup) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TERM", "xterm", 1);
    const std::string binary = shell_binary().string();
    const std::string line = "backup restore " + backup.string();
    ::execl(binary.c_str(), binary.c_str(), "-s", state.c_str(), "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (::write(master, "ny", 2) != 2) return -1;
  char buffer[4096];
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_BackupRestore(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path target = f.root / "restore-target";
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(target);
    bench.ResumeTiming();
    if (restore_on_terminal(target, f.backup) != 0) bench.SkipWithError("backup restore failed");
  }
}

void BM_TarExtract(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path target = f.root / "tar-target";
  for (auto _ : bench) {
    bench.PauseTiming();
    reset(target);
    bench.ResumeTiming();
    if (run_quietly({"tar", "-xzf", f.tar_archive.string(), "-C", target.string()}) != 0) {
      bench.SkipWithError("tar -xzf failed");
    }
  }
}

BENCHMARK(BM_BackupCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackupRestore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
