#pragma once
// Growing the heap in one step ahead of many small allocations. The records
// of a large state are tens of thousands of small allocations that together
// take about as much as the file: growing the heap under them one 4 KiB page
// fault at a time costs more than parsing them where faults are dear
// (bench/README.md). So, for the length of one reading, the heap grows in
// one step by about that much (M_TOP_PAD) and that stretch is asked for huge
// pages: the records then fault it in 2 MiB at a time, and only as far as
// they reach, so the process holds what they use. Advice only: where a step
// is not to be had, the pages come one by one.

#include <cstddef>

namespace grelk::core {

class HeapReserve {
 public:
  // Reserves about `bytes` for the allocations made while this lives; a
  // small reserve (below 4 MiB, where no huge page would fit) is not made.
  // Neither is one whose pad could not be put back as it was: when the
  // pad the process started with cannot be told from its environment
  // (MALLOC_TOP_PAD_ or glibc.malloc.top_pad in GLIBC_TUNABLES), or is too
  // large for mallopt(3) to set.
  explicit HeapReserve(std::size_t bytes);
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;
  // Later growth goes back to the steps the process started with.
  ~HeapReserve();

 private:
  bool active_ = false;
};

}  // namespace grelk::core
