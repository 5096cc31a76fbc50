#include "core/heap_reserve.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "core/huge_pages.h"

namespace grelk::core {
namespace {

constexpr std::size_t kWorthIt = std::size_t{4} << 20;
constexpr std::size_t kProbe = std::size_t{120} << 10;

}  // namespace

HeapReserve::HeapReserve(std::size_t bytes) {
  if (bytes < kWorthIt || bytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  // The heap grows by what an allocation lacks plus this pad; an
  // allocation below the mapping threshold that the top of the heap
  // cannot hold makes it grow.
  active_ = mallopt(M_TOP_PAD, static_cast<int>(bytes)) == 1;
  if (!active_) return;
  char* const before = static_cast<char*>(::sbrk(0));
  void* probe = std::malloc(kProbe);
  char* const after = static_cast<char*>(::sbrk(0));
  if (probe && before != reinterpret_cast<char*>(-1) && after > before) {
    advise_huge_pages(before, static_cast<std::size_t>(after - before));
  }
  std::free(probe);
}

HeapReserve::~HeapReserve() {
  if (active_) (void)mallopt(M_TOP_PAD, 128 * 1024);
}

}  // namespace grelk::core
