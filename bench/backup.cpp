// `backup create` and `backup restore` of a state directory like one that
// issued 10,000 certificates (state.json of about 16 MB, and certs/<serial>/
// with cert.crt, cert.key and chain.crt for each), as whole grelk-shell runs,
// beside tar doing the same to the same files in the same run, both writing
// durably (the shell syncs what it writes; tar is followed by sync -f):
//   BM_BackupCreate   grelk-shell -c "backup create -o ..."
//   BM_TarCreate      tar -czf of state.json, the CA directory, certs, crls
//                     and audit.log, then sync -f of the directory written into
//   BM_BackupRestore  grelk-shell -c "backup restore ..." on a terminal,
//                     answering its two questions, into a fresh directory
//   BM_TarExtract     tar -xzf of the tar archive into a fresh directory,
//                     then sync -f of it
//   BM_BackupCreateOverTar, BM_BackupRestoreOverTar
//                     the command and tar's counterpart in the same
//                     iteration: `per_tar` is the median of the paired ratios
// Each reports the minor page faults of one run (`minor_faults`: the
// process's and those of the children it waited for, from wait4), faults
// that cost some 40-50 us each on the virtual machines this runs on.
// Goals, at 10,000 certificates:
//   BM_BackupCreateOverTar   per_tar at most 1.2
//   BM_BackupRestoreOverTar  per_tar at most 1.2
//   BM_BackupCreate, BM_BackupRestore
//                     minor_faults at most `fault_limit`: state.json's size
//                     in 4 KiB pages plus 6,000 (the buffers of the archive
//                     and of each member are used again, not faulted in
//                     anew for each member)
// Measured here (state.json 18.3 MB, fault_limit 10,463): `backup create`
// took 18,000-25,000 minor faults and `backup restore` about 22,000 while
// every large buffer was faulted in 4 KiB at a time, the manifest's text was
// built twice and checking the backup's state.json grew the heap page by
// page; 6,200-7,000 and 6,300-7,200 once large secret blocks lay on whole
// huge pages, batches were a huge page each and that heap was advised.
// per_tar came out 0.96-1.05 for create and 1.05-1.16 for restore on a
// machine busy with other builds.
// Also `backup restore` of crafted backups, each reporting the restoring
// process's peak memory (peak_rss_mib), which must follow what the backup
// holds rather than what it claims or how its manifest is laid out:
//   BM_RestoreCrafted/0  3 MiB whose manifest.json header claims 2 GiB
//                        (refused as truncated)
//   BM_RestoreCrafted/1  a state.json member claiming 1 GiB in 2 MiB
//                        (refused as truncated)
//   BM_RestoreCrafted/2  a 20 MB manifest whose unknown key holds 10 million
//                        zeros (restored)
//   BM_RestoreCrafted/3  a manifest of 1 million file entries, 229 MB
//                        (restored)
//   BM_RestoreCrafted/4  a state.json member padded with 200 MiB of spaces,
//                        valid otherwise, in a backup of about 200 KB
//                        (restored)

#include <benchmark/benchmark.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/archive_writer.h"
#include "common/backup.h"
#include "common/manifest.h"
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

// One timed run of a command (or of two, one after the other).
struct Run {
  bool ok = false;
  double seconds = 0;
  long minor_faults = 0;
};

class Timer {
 public:
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Runs each program in turn while they succeed: whether all did, their time
// and their faults together.
Run run_all(const std::vector<std::vector<std::string>>& programs) {
  Run run;
  const Timer timer;
  run.ok = true;
  for (const auto& argv : programs) {
    struct rusage used {};
    run.ok = run_quietly(argv, &used) == 0;
    run.minor_faults += used.ru_minflt;
    if (!run.ok) break;
  }
  run.seconds = timer.seconds();
  return run;
}

Run create_into(const Fixture& f, const fs::path& out) {
  return run_all({{shell_binary().string(), "-s", f.state.string(), "-c", "backup create -o " + (out / "x").string()}});
}

Run tar_create_into(const Fixture& f, const fs::path& out) {
  std::vector<std::string> tar = {"tar", "-czf", (out / "x.tar.gz").string(), "-C", f.state.string()};
  for (const auto& m : tar_members()) tar.push_back(m);
  return run_all({tar, {"sync", "-f", out.string()}});
}

// The limit of the goal on faults: state.json's size in 4 KiB pages plus 6,000.
double fault_limit(const Fixture& f) {
  return static_cast<double>((fs::file_size(f.state / "state.json") + 4095) / 4096 + 6000);
}

void report(benchmark::State& bench, long minor_faults) {
  bench.counters["minor_faults"] =
      benchmark::Counter(static_cast<double>(minor_faults), benchmark::Counter::kAvgIterations);
}

void BM_BackupCreate(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path out = f.root / "create-out";
  long faults = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    reset(out);
    bench.ResumeTiming();
    const Run run = create_into(f, out);
    if (!run.ok) bench.SkipWithError("backup create failed");
    faults += run.minor_faults;
  }
  report(bench, faults);
  bench.counters["fault_limit"] = fault_limit(f);
  bench.counters["archive_bytes"] = static_cast<double>(fs::file_size(f.backup));
}

void BM_TarCreate(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path out = f.root / "tar-out";
  long faults = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    reset(out);
    bench.ResumeTiming();
    const Run run = tar_create_into(f, out);
    if (!run.ok) bench.SkipWithError("tar -czf && sync -f failed");
    faults += run.minor_faults;
  }
  report(bench, faults);
  bench.counters["archive_bytes"] = static_cast<double>(fs::file_size(f.tar_archive));
}

// The shell on a terminal: the keys "n" (not encrypted) and "y" (go on) are
// typed ahead, and the run ends when the shell does. With `peak_kib`, the
// shell runs under time(1), which reports its peak resident memory: a
// process forked from this one would count this one's memory as its own.
// With `usage`, what the shell (or time(1) and the shell) used.
int restore_on_terminal(const fs::path& state, const fs::path& backup, long* peak_kib = nullptr,
                        struct rusage* usage = nullptr) {
  const fs::path report = state.parent_path() / "peak-kib";
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TERM", "xterm", 1);
    const std::string binary = shell_binary().string();
    const std::string line = "backup restore " + backup.string();
    if (peak_kib != nullptr) {
      ::execl("/usr/bin/time", "time", "-f", "%M", "-o", report.c_str(), binary.c_str(), "-s", state.c_str(), "-c",
              line.c_str(), static_cast<char*>(nullptr));
    } else {
      ::execl(binary.c_str(), binary.c_str(), "-s", state.c_str(), "-c", line.c_str(), static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  if (::write(master, "ny", 2) != 2) return -1;
  char buffer[4096];
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  ::close(master);
  int status = 0;
  struct rusage used {};
  ::wait4(pid, &status, 0, &used);
  if (usage != nullptr) *usage = used;
  if (peak_kib != nullptr) {
    // The figure is the last line; a line saying how the command ended may
    // come before it.
    *peak_kib = -1;
    if (std::FILE* in = std::fopen(report.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::sscanf(line, "%ld", peak_kib) != 1) *peak_kib = -1;
      }
      std::fclose(in);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Run restore_into(const Fixture& f, const fs::path& target) {
  Run run;
  struct rusage used {};
  const Timer timer;
  run.ok = restore_on_terminal(target, f.backup, nullptr, &used) == 0;
  run.seconds = timer.seconds();
  run.minor_faults = used.ru_minflt;
  return run;
}

Run tar_extract_into(const Fixture& f, const fs::path& target) {
  return run_all({{"tar", "-xzf", f.tar_archive.string(), "-C", target.string()}, {"sync", "-f", target.string()}});
}

void BM_BackupRestore(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path target = f.root / "restore-target";
  long faults = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(target);
    bench.ResumeTiming();
    const Run run = restore_into(f, target);
    if (!run.ok) bench.SkipWithError("backup restore failed");
    faults += run.minor_faults;
  }
  report(bench, faults);
  bench.counters["fault_limit"] = fault_limit(f);
}

void BM_TarExtract(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path target = f.root / "tar-target";
  long faults = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    reset(target);
    bench.ResumeTiming();
    const Run run = tar_extract_into(f, target);
    if (!run.ok) bench.SkipWithError("tar -xzf && sync -f failed");
    faults += run.minor_faults;
  }
  report(bench, faults);
}

// The command and its tar counterpart in each iteration (the iteration's
// time is the command's), so that a drift in the machine's speed moves both:
// `per_tar` is the median of the ratios of the pairs.
void paired(benchmark::State& bench, const std::function<void()>& prepare, const std::function<Run()>& command,
            const std::function<Run()>& tar) {
  std::vector<double> ratios;
  long faults = 0;
  double command_total = 0;
  double tar_total = 0;
  for (auto _ : bench) {
    prepare();
    const Run ours = command();
    const Run theirs = tar();
    if (!ours.ok) return bench.SkipWithError("the command failed");
    if (!theirs.ok) return bench.SkipWithError("tar or sync failed");
    bench.SetIterationTime(ours.seconds);
    faults += ours.minor_faults;
    command_total += ours.seconds;
    tar_total += theirs.seconds;
    ratios.push_back(ours.seconds / theirs.seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  const double iterations = static_cast<double>(bench.iterations());
  report(bench, faults);
  bench.counters["command_ms"] = 1e3 * command_total / iterations;
  bench.counters["tar_ms"] = 1e3 * tar_total / iterations;
  bench.counters["per_tar"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

void BM_BackupCreateOverTar(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path out = f.root / "create-out";
  const fs::path tar_out = f.root / "tar-out";
  const auto prepare = [&] {
    reset(out);
    reset(tar_out);
  };
  paired(bench, prepare, [&] { return create_into(f, out); }, [&] { return tar_create_into(f, tar_out); });
}

void BM_BackupRestoreOverTar(benchmark::State& bench) {
  const Fixture& f = fixture();
  const fs::path target = f.root / "restore-target";
  const fs::path tar_target = f.root / "tar-target";
  const auto prepare = [&] {
    fs::remove_all(target);
    reset(tar_target);
  };
  paired(bench, prepare, [&] { return restore_into(f, target); }, [&] { return tar_extract_into(f, tar_target); });
}

// A tar header (GNU form) for a file member of `size` bytes, whatever
// follows it.
std::string tar_header(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 1700000000);
  h[156] = '0';
  h.replace(257, 8, "ustar  \0", 8);
  h.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 random(3);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// A gzip stream of `tar` as it is: no end blocks unless the caller wrote them.
grelk::SecretBytes gzipped(const std::string& tar) {
  auto gzip = grelk::common::GzipWriter::create().value();
  if (!gzip.write(grelk::as_bytes(tar))) std::abort();
  return gzip.finish().value();
}

constexpr const char* kEmptyState = R"({"cas": {}, "certificates": {}, "crls": {}})";

// A backup of `data_archive` with a manifest that says so, its text passed
// through `edit` before it is archived.
void write_backup(const fs::path& out, grelk::ByteView data_archive, std::map<std::string, grelk::common::FileInfo> files,
                  const std::function<std::string(std::string)>& edit) {
  grelk::common::BackupManifest manifest;
  manifest.created_at = {1'700'000'000, 0};
  manifest.source_dir = ".grelk";
  manifest.grelk_version = "0.3.0-beta.9";
  manifest.files = std::move(files);
  manifest.checksum = grelk::common::calculate_checksum(data_archive);
  const std::string text = edit(grelk::common::manifest_to_json(manifest).value());
  auto writer = grelk::common::TarGzWriter::create().value();
  if (!writer.append_file("manifest.json", 0100644, grelk::as_bytes(text)) ||
      !writer.append_file("data.tar.gz", 0100644, data_archive, true)) {
    std::abort();
  }
  write_text(out, std::string(grelk::as_text(writer.finish().value().view())));
}

// A data archive of an empty state.json alone, followed by `spaces` spaces.
grelk::SecretBytes empty_state_archive(std::size_t spaces = 0) {
  auto writer = grelk::common::TarGzWriter::create().value();
  const std::string text = kEmptyState + std::string(spaces, ' ');
  if (!writer.append_file("state.json", 0100600, grelk::as_bytes(text))) std::abort();
  return writer.finish().value();
}

fs::path crafted_backup(int kind) {
  static const fs::path dir = [] {
    const fs::path made = fixture().root / "crafted";
    fs::create_directories(made);
    return made;
  }();
  const fs::path out = dir / ("crafted-" + std::to_string(kind) + ".tar.gz");
  if (fs::exists(out)) return out;
  switch (kind) {
    case 0: {
      // Cut short: no end blocks, the gzip stream itself whole.
      const auto archive = gzipped(tar_header("manifest.json", std::uint64_t{2} << 30) + random_bytes(3 << 20));
      write_text(out, std::string(grelk::as_text(archive.view())));
      break;
    }
    case 1: {
      const auto data = gzipped(tar_header("state.json", std::uint64_t{1} << 30) + random_bytes(2 << 20));
      write_backup(out, data.view(), {}, [](std::string text) { return text; });
      break;
    }
    case 2: {
      write_backup(out, empty_state_archive().view(), {}, [](std::string text) {
        std::string zeros = "[0";
        zeros.reserve(20'000'002);
        for (int i = 1; i < 10'000'000; ++i) zeros += ",0";
        return text.insert(text.find('\n') + 1, "  \"padding\": " + zeros + "],\n");
      });
      break;
    }
    case 3: {
      std::map<std::string, grelk::common::FileInfo> files;
      for (int i = 0; i < 1'000'000; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "certs/%07d/cert.crt", i);
        files.emplace_hint(files.end(), path, grelk::common::FileInfo{path, std::string(64, '0'), 1, 0100644, false});
      }
      write_backup(out, empty_state_archive().view(), std::move(files), [](std::string text) { return text; });
      break;
    }
    case 4: {
      write_backup(out, empty_state_archive(std::size_t{200} << 20).view(), {}, [](std::string text) { return text; });
      break;
    }
  }
  return out;
}

void BM_RestoreCrafted(benchmark::State& bench) {
  const fs::path backup = crafted_backup(static_cast<int>(bench.range(0)));
  const bool restores = bench.range(0) >= 2;
  const fs::path target = fixture().root / "crafted-target";
  long peak_kib = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    fs::remove_all(target);
    bench.ResumeTiming();
    long peak = 0;
    const int status = restore_on_terminal(target, backup, &peak);
    if (status != (restores ? 0 : 1) || peak < 0) {
      bench.SkipWithError(("backup restore ended " + std::to_string(status) + ", peak " + std::to_string(peak)).c_str());
      break;
    }
    peak_kib = std::max(peak_kib, peak);
  }
  bench.counters["backup_bytes"] = static_cast<double>(fs::file_size(backup));
  bench.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024;
}

BENCHMARK(BM_BackupCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackupRestore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackupCreateOverTar)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupRestoreOverTar)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreCrafted)->DenseRange(0, 4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
