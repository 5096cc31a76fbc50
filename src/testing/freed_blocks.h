#pragma once
// Watches the blocks a test program gives back to the heap: while a
// FreedBlocks lives, every block freed (by C++ delete and by malloc's free
// alike, so also inside C libraries such as zlib) is searched for a marker.
//
// Include this header in exactly one source file of a test program: it
// defines that program's allocation functions. Under AddressSanitizer, which
// owns malloc, it installs the sanitizer's free hook instead, which runs
// before the block is poisoned.

#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define GRELK_FREED_BLOCKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GRELK_FREED_BLOCKS_ASAN 1
#endif
#endif

#ifdef GRELK_FREED_BLOCKS_ASAN
// From the sanitizer's allocator interface (g++ ships no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace grelk::testing::freed_blocks {

struct Watch {
  const char* marker = nullptr;
  std::size_t marker_size = 0;
  int blocks_seen = 0;
};
inline Watch* active_watch = nullptr;

inline void inspect(const void* block, std::size_t size) {
  Watch* watch = active_watch;
  if (watch == nullptr || block == nullptr) return;
  if (::memmem(block, size, watch->marker, watch->marker_size) != nullptr) ++watch->blocks_seen;
}

}  // namespace grelk::testing::freed_blocks

#ifdef GRELK_FREED_BLOCKS_ASAN

namespace grelk::testing::freed_blocks {
inline void on_free(const volatile void* block) {
  if (active_watch == nullptr || block == nullptr) return;
  const void* p = const_cast<const void*>(block);
  inspect(p, __sanitizer_get_allocated_size(p));
}
inline void on_malloc(const volatile void*, std::size_t) {}
inline const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace grelk::testing::freed_blocks

#else

// glibc's own functions, which these replacements hand every request to.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) { return __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return __libc_calloc(count, size); }
void free(void* block) {
  grelk::testing::freed_blocks::inspect(block, block ? malloc_usable_size(block) : 0);
  __libc_free(block);
}
// A block that moves is given back: it is inspected as free would.
void* realloc(void* block, std::size_t size) {
  if (block == nullptr || grelk::testing::freed_blocks::active_watch == nullptr) return __libc_realloc(block, size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  const std::size_t old_size = malloc_usable_size(block);
  ::memcpy(moved, block, old_size < size ? old_size : size);
  free(block);
  return moved;
}
}

#endif

namespace grelk::testing {

// A text no block holds by chance: letters and digits only, so that it
// passes through JSON and PEM unchanged.
inline std::string make_marker() {
  static const char digits[] = "0123456789abcdef";
  std::string marker = "MarkerOfSecretText";
  for (int i = 0; i < 48; ++i) marker.push_back(digits[std::rand() % 16]);
  return marker;
}

// Counts the freed blocks that hold the marker while it lives.
class FreedBlocks {
 public:
  explicit FreedBlocks(const std::string& marker) {
    watch_.marker = marker.data();
    watch_.marker_size = marker.size();
    freed_blocks::active_watch = &watch_;
  }
  ~FreedBlocks() { freed_blocks::active_watch = nullptr; }
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;

  int holding_marker() const { return watch_.blocks_seen; }

 private:
  freed_blocks::Watch watch_;
};

}  // namespace grelk::testing
