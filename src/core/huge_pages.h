#pragma once
// Asking the kernel for transparent huge pages on memory about to be filled
// from the front: it then faults the memory in once per 2 MiB instead of
// once per 4 KiB page, which is what costs where page faults are dear.
// Advice only: where none is to be had, the pages come one by one.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace grelk::core {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Advises the whole huge pages that lie within [start, start + size); a
// range holding none is left alone.
inline void advise_huge_pages(const void* start, std::size_t size) {
  constexpr std::uintptr_t kMask = kHugePageSize - 1;
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t begin = (first + kMask) & ~kMask;
  const std::uintptr_t end = (first + size) & ~kMask;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace grelk::core
