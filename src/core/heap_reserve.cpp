#include "core/heap_reserve.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <new>
#include <string_view>
#include <vector>

#include "core/huge_pages.h"

extern char** environ;

namespace grelk::core {
namespace {

// glibc's pad when nothing sets another (mallopt(3)).
constexpr int kDefaultTopPad = 128 * 1024;

constexpr std::string_view kPadVariable = "MALLOC_TOP_PAD_";
constexpr std::string_view kTunablesVariable = "GLIBC_TUNABLES";
constexpr std::string_view kPadTunable = "glibc.malloc.top_pad";

// A pad as glibc reads one, when the whole text is a number mallopt can set
// again: decimal, hexadecimal after "0x", octal after "0". Anything else
// glibc reads in ways of its own (a prefix, a wrapped negative), so it is
// not guessed at.
std::optional<int> pad_number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  }
  return static_cast<int>(value);
}

// The pad glibc's allocator took from the environment at start, by its
// rules: each GLIBC_TUNABLES entry's top_pad sets it (the last one counts),
// MALLOC_TOP_PAD_ only while nothing has. Nothing when a value that counts
// cannot be read as glibc reads it, or when the process runs with raised
// rights (glibc then ignores parts of the environment).
std::optional<int> starting_pad() {
  if (::getauxval(AT_SECURE) != 0) return std::nullopt;
  std::optional<std::optional<int>> pad;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = variable.substr(0, equals);
    std::string_view value = variable.substr(equals + 1);
    if (name == kTunablesVariable) {
      while (!value.empty()) {
        const std::size_t colon = value.find(':');
        const std::string_view pair = value.substr(0, colon);
        value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        const std::size_t assign = pair.find('=');
        if (assign != std::string_view::npos && pair.substr(0, assign) == kPadTunable) {
          pad = pad_number(pair.substr(assign + 1));
        }
      }
    } else if (name == kPadVariable && !pad) {
      pad = pad_number(value);
    }
  }
  return pad ? *pad : std::optional<int>(kDefaultTopPad);
}

// Read once, at start: what the allocator took, whatever the process sets
// in its environment later.
const std::optional<int> kStartingPad = starting_pad();

constexpr std::size_t kWorthIt = std::size_t{4} << 20;
constexpr std::size_t kProbe = std::size_t{120} << 10;

}  // namespace

HeapReserve::HeapReserve(std::size_t bytes) {
  if (!kStartingPad) return;
  if (bytes < kWorthIt || bytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  // The heap grows by what an allocation lacks plus this pad; an
  // allocation below the mapping threshold that the top of the heap
  // cannot hold makes it grow.
  active_ = mallopt(M_TOP_PAD, static_cast<int>(bytes)) == 1;
  if (!active_) return;
  // Space the heap has free serves an allocation before the top grows (a
  // restore checks a backup's state.json in a heap its earlier readings
  // left holes in): probes are taken until it grows, at most as many as
  // that space holds. Where the records fit in that space, its pages are
  // in already.
  const std::size_t free_bytes = mallinfo2().fordblks;
  if (free_bytes >= bytes) return;
  std::vector<void*> probes;
  try {
    probes.reserve(free_bytes / kProbe + 2);
  } catch (const std::bad_alloc&) {
    return;
  }
  char* const before = static_cast<char*>(::sbrk(0));
  char* after = before;
  while (after == before && probes.size() < probes.capacity()) {
    void* probe = std::malloc(kProbe);
    if (probe == nullptr) break;
    probes.push_back(probe);
    after = static_cast<char*>(::sbrk(0));
  }
  if (before != reinterpret_cast<char*>(-1) && after > before) {
    advise_huge_pages(before, static_cast<std::size_t>(after - before));
  }
  for (void* probe : probes) std::free(probe);
}

HeapReserve::~HeapReserve() {
  if (active_) (void)mallopt(M_TOP_PAD, *kStartingPad);
}

}  // namespace grelk::core
