// Loading and saving the shell state with 1,000, 10,000 and 100,000
// certificate records (about 1.6 KB each in state.json, as real ones are).
// Each save is reported beside writing and fsyncing the same number of bytes
// with plain write() in the same run ("raw_ms", "save_per_raw"); `cert list`
// after a load beside the load alone in the same iteration ("list_per_load").
// The writer alone, into a sink that keeps nothing, is the CPU share of a save.
// A command loads in a new process each time (BM_StatusCommand): the loads
// of BM_Load after the first reuse the heap the first one grew.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "shell/commands/repl.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"

namespace {

namespace fs = std::filesystem;
using grelk::bench::fake_pem;
using grelk::bench::FixturesBySize;
using grelk::bench::QuietStdout;
using grelk::bench::write_text;
using grelk::shell::PersistedState;
using grelk::shell::ShellState;
using grelk::shell::StateOptions;

// A state directory holding the state.json of `certificates` records, made once per size.
struct Fixture {
  fs::path dir;
  std::size_t file_bytes = 0;
};

const Fixture& fixture(std::size_t certificates) {
  // The fixtures (up to about 550 MB with the backup) are removed at exit.
  static FixturesBySize<Fixture> fixtures;
  auto& made = fixtures.made;
  auto it = made.find(certificates);
  if (it != made.end()) return it->second;
  std::string pattern = (fs::temp_directory_path() / "grelk-bench-state-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  Fixture f{pattern, 0};
  const std::string text = grelk::shell::render_state_json(grelk::bench::make_state(certificates)).value();
  write_text(f.dir / "state.json", text);
  f.file_bytes = text.size();
  return made.emplace(certificates, f).first->second;
}

StateOptions options() {
  StateOptions o;
  o.system_lock_marker = "/nonexistent/CA_LOCKED";
  return o;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes `bytes` to a new file with plain write() calls and fsyncs it.
double raw_write(const fs::path& path, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return seconds_since(start);
}

void BM_Load(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    auto state = ShellState::load(f.dir, options());
    if (!state) bench.SkipWithError(state.error().message().c_str());
    benchmark::DoNotOptimize(state);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * f.file_bytes));
  bench.counters["file_MB"] = static_cast<double>(f.file_bytes) / 1e6;
}

// `grelk-shell -c status`: start-up and a load in a new process. (Its peak
// memory is measured from outside: a child spawned from here shares this
// process's memory until it runs the shell.) The second figure is a pause,
// in seconds, before each run: as an operator's command comes after a
// while, once a virtual machine that reports free pages to its host has
// handed back the memory the last run freed, so the load's pages cost the
// most to fault in.
void BM_StatusCommand(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  const auto pause = std::chrono::seconds(bench.range(1));
  const std::vector<std::string> status = {grelk::bench::shell_binary().string(), "-s", f.dir.string(), "-c",
                                           "status"};
  for (auto _ : bench) {
    std::this_thread::sleep_for(pause);
    const auto start = std::chrono::steady_clock::now();
    if (grelk::bench::run_quietly(status) != 0) return bench.SkipWithError("grelk-shell status failed");
    bench.SetIterationTime(seconds_since(start));
  }
  bench.counters["file_MB"] = static_cast<double>(f.file_bytes) / 1e6;
}

void BM_Save(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  auto loaded = ShellState::load(f.dir, options());
  if (!loaded) {
    bench.SkipWithError(loaded.error().message().c_str());
    return;
  }
  ShellState state = std::move(loaded).value();
  const std::string same_size(f.file_bytes, 'x');
  std::uint64_t counter = state.cas().at("ca-1").serial_counter;
  double raw_total = 0;
  double save_total = 0;
  for (auto _ : bench) {
    // One changed counter: the whole state is written again.
    const auto start = std::chrono::steady_clock::now();
    auto saved = state.update_serial_counter("ca-1", ++counter);
    const double save_seconds = seconds_since(start);
    if (!saved) bench.SkipWithError(saved.error().message().c_str());
    bench.SetIterationTime(save_seconds);
    save_total += save_seconds;
    raw_total += raw_write(f.dir / "raw-write", same_size);
  }
  ::unlink((f.dir / "raw-write").c_str());
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * f.file_bytes));
  bench.counters["file_MB"] = static_cast<double>(f.file_bytes) / 1e6;
  bench.counters["raw_ms"] = 1e3 * raw_total / static_cast<double>(bench.iterations());
  bench.counters["save_per_raw"] = save_total / raw_total;
}

void BM_WriteJson(benchmark::State& bench) {
  const PersistedState state = grelk::bench::make_state(static_cast<std::size_t>(bench.range(0)));
  std::size_t bytes = 0;
  const grelk::shell::JsonSink count = [&bytes](std::string_view piece) -> grelk::Result<void, grelk::IoError> {
    bytes += piece.size();
    return {};
  };
  for (auto _ : bench) {
    bytes = 0;
    auto written = grelk::shell::write_state_json(state, count);
    if (!written) bench.SkipWithError(written.error().message().c_str());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
  bench.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

// What `grelk-shell -c "cert list"` does after start-up: load, then list.
void BM_LoadAndListCertificates(benchmark::State& bench) {
  const Fixture& f = fixture(static_cast<std::size_t>(bench.range(0)));
  QuietStdout quiet;
  double load_total = 0;
  double all_total = 0;
  for (auto _ : bench) {
    const auto start = std::chrono::steady_clock::now();
    auto state = ShellState::load(f.dir, options());
    if (!state) return bench.SkipWithError(state.error().message().c_str());
    load_total += seconds_since(start);
    auto listed = grelk::shell::execute(*state, "cert list");
    if (!listed) return bench.SkipWithError(listed.error().message().c_str());
    all_total += seconds_since(start);
  }
  bench.counters["load_ms"] = 1e3 * load_total / static_cast<double>(bench.iterations());
  bench.counters["list_per_load"] = all_total / load_total;
}

BENCHMARK(BM_Load)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StatusCommand)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({100000, 3})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_Save)->Arg(1000)->Arg(10000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(100000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndListCertificates)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace
