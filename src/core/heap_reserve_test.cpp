#include "core/heap_reserve.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

constexpr const char* kProbeVariable = "GRELK_TOP_PAD_PROBE";
constexpr long kPage = 4096;

// The pad the allocator adds when it grows the heap, to within a page
// above: a request the top of the heap cannot hold grows it by the chunk
// the request needs, less what the top holds, plus the pad and a minimal
// chunk, rounded up to pages. glibc has no getter for the pad.
long measured_pad() {
  const long top = static_cast<long>(mallinfo2().keepcost);
  const std::size_t request = static_cast<std::size_t>(top) + (std::size_t{1} << 20);
  const long chunk = static_cast<long>((request + sizeof(std::size_t) + 15) & ~std::size_t{15});
  constexpr long kMinimalChunk = 4 * sizeof(std::size_t);
  char* const before = static_cast<char*>(::sbrk(0));
  auto* block = static_cast<volatile char*>(std::malloc(request));
  char* const after = static_cast<char*>(::sbrk(0));
  if (!block) std::abort();
  block[0] = 1;
  std::free(const_cast<char*>(block));
  return (after - before) - (chunk + kMinimalChunk - top);
}

// Run in a child started with the environment under test, before any test:
// prints the pad in effect at start and once a reserve is released.
[[maybe_unused]] const bool kProbing = [] {
  if (!std::getenv(kProbeVariable)) return false;
  // Requests of every size stay in the heap rather than being mapped.
  if (mallopt(M_MMAP_THRESHOLD, 256 << 20) != 1) std::_Exit(2);
  const long at_start = measured_pad();
  { HeapReserve reserve(std::size_t{16} << 20); }
  const long after_reserve = measured_pad();
  std::printf("%ld %ld\n", at_start, after_reserve);
  std::fflush(stdout);
  std::_Exit(0);
}();

// A reserve leaves behind the pad the process started with, whatever set
// it: glibc's default, MALLOC_TOP_PAD_ or the tunable (which wins over the
// variable), in every notation glibc reads. A value glibc reads in its own
// way ("1M" is 1 to it) is left alone, so it stays in effect too.
TEST(HeapReserve, LeavesThePadTheProcessStartedWith) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "A sanitizer's allocator has no heap of glibc's";
#endif
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::vector<std::string> environment;
    long pad;
  };
  const std::vector<Case> cases = {
      {{}, 128 * 1024},
      {{"MALLOC_TOP_PAD_=1048576"}, 1 << 20},
      {{"MALLOC_TOP_PAD_=0"}, 0},
      {{"MALLOC_TOP_PAD_=0x300000"}, 3 << 20},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=4:glibc.malloc.top_pad=524288"}, 512 * 1024},
      {{"MALLOC_TOP_PAD_=1048576", "GLIBC_TUNABLES=glibc.malloc.top_pad=2097152"}, 2 << 20},
      {{"GLIBC_TUNABLES=glibc.malloc.top_pad=2097152", "MALLOC_TOP_PAD_=1048576"}, 2 << 20},
      {{"MALLOC_TOP_PAD_=1M"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "-u", "MALLOC_TOP_PAD_", "-u", "GLIBC_TUNABLES"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    argv.insert(argv.end(), {std::string(kProbeVariable) + "=1", self});
    const auto run = testing::run(argv);
    const std::string label = c.environment.empty() ? "(default)" : c.environment.back();
    ASSERT_EQ(run.status, 0) << label << ": " << run.err;
    long at_start = -1;
    long after_reserve = -1;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "%ld %ld", &at_start, &after_reserve), 2) << label << ": " << run.out;
    EXPECT_GE(at_start, c.pad) << label;
    EXPECT_LT(at_start, c.pad + kPage) << label;
    EXPECT_GE(after_reserve, c.pad) << label;
    EXPECT_LT(after_reserve, c.pad + kPage) << label;
  }
}

}  // namespace
}  // namespace grelk::core
