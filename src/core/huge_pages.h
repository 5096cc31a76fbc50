#pragma once
// Asking the kernel for transparent huge pages on memory about to be filled
// from the front: it then faults the memory in once per 2 MiB instead of
// once per 4 KiB page, which is what costs where page faults are dear.
// Advice only: where none is to be had, the pages come one by one.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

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

// A block of at least a huge page's size is laid out on whole huge pages
// and advised before it is first touched: from the allocator as it comes,
// it starts mid-page, and the 4 KiB pages at either end of a block that
// spans few huge pages are most of what it faults. Smaller blocks are left
// to the allocator as they are.
inline bool takes_huge_pages(std::size_t bytes) { return bytes >= kHugePageSize; }

// `bytes` rounded up to whole huge pages (virtual until touched).
inline std::size_t huge_page_span(std::size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }

// Throws std::bad_alloc where the memory is not to be had.
inline void* allocate_on_huge_pages(std::size_t bytes) {
  const std::size_t span = huge_page_span(bytes);
  if (span < bytes) throw std::bad_alloc();
  void* block = ::operator new(span, std::align_val_t{kHugePageSize});
  advise_huge_pages(block, span);
  return block;
}

// The unsized form: clang declares the sized one only with
// -fsized-deallocation, and the allocator needs no size to free the block.
inline void release_huge_pages(void* block) { ::operator delete(block, std::align_val_t{kHugePageSize}); }

}  // namespace grelk::core
