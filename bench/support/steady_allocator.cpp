// Linked into every benchmark program: the allocator works under the same
// fixed rules for the whole process, so a benchmark measures the same thing
// whichever benchmarks ran before it in the process.
//
// glibc otherwise moves its mmap and trim thresholds as large blocks are
// freed. A buffer that grows by reallocation (OpenSSL's memory BIO under the
// PEM writer, for one) then either reuses heap pages already mapped or gets
// fresh pages that are faulted in at every step, depending only on what the
// process freed earlier: the PEM text of a 100,000-entry CRL took 6 ms after
// the CRL builders had run and 190-280 ms without them. With fixed thresholds
// large blocks stay in the heap and the heap stays mapped, for both sides of
// each comparison.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMmapThreshold = 1 << 30;
constexpr int kTrimThreshold = 1 << 30;

const bool kSteady = [] {
  if (mallopt(M_MMAP_THRESHOLD, kMmapThreshold) != 1 || mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1) {
    std::fputs("benchmark: the allocator's thresholds cannot be fixed\n", stderr);
    std::abort();
  }
  return true;
}();

}  // namespace
