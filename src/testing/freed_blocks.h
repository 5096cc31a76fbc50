#pragma once
// Watches the blocks a test program gives back to the heap: while a
// FreedBlocks lives, every block freed (by C++ delete and by malloc's free
// alike, so also inside C libraries such as zlib) is searched for a marker.
//
// Only what is written while the watch lives may count: a block handed out
// during the watch is filled first, whole, so that what an earlier owner of
// its memory left there (a text the test itself freed unwiped before the
// watch began) is not taken for a leak of the code under test. The tests'
// own texts that hold the marker are kept in wiped memory (SecretString),
// so that no block allocated before the watch holds a stale copy either.
//
// Include this header in exactly one source file of a test program: it
// defines that program's allocation functions. Under AddressSanitizer, which
// owns malloc, it installs the sanitizer's allocation hooks instead; the free
// hook runs before the block is poisoned.

#include <malloc.h>
#include <string.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"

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

// A block being handed out: the whole of it, also what lies beyond the size
// asked for, is what the free side searches.
inline void fill(void* block, std::size_t size) {
  if (active_watch == nullptr || block == nullptr) return;
  ::memset(block, 0xA5, size);
}

}  // namespace grelk::testing::freed_blocks

#ifdef GRELK_FREED_BLOCKS_ASAN

namespace grelk::testing::freed_blocks {
inline void on_free(const volatile void* block) {
  if (active_watch == nullptr || block == nullptr) return;
  const void* p = const_cast<const void*>(block);
  inspect(p, __sanitizer_get_allocated_size(p));
}
inline void on_malloc(const volatile void* block, std::size_t) {
  if (active_watch == nullptr || block == nullptr) return;
  void* p = const_cast<void*>(block);
  fill(p, __sanitizer_get_allocated_size(p));
}
inline const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace grelk::testing::freed_blocks

#else

namespace grelk::testing::freed_blocks {
inline void* filled(void* block) {
  if (block != nullptr) fill(block, malloc_usable_size(block));
  return block;
}
}  // namespace grelk::testing::freed_blocks

// glibc's own functions, which these replacements hand every request to.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) { return grelk::testing::freed_blocks::filled(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  // Zero throughout, the part beyond the size asked for included.
  if (block != nullptr && grelk::testing::freed_blocks::active_watch != nullptr) {
    ::memset(block, 0, malloc_usable_size(block));
  }
  return block;
}
void free(void* block) {
  grelk::testing::freed_blocks::inspect(block, block ? malloc_usable_size(block) : 0);
  __libc_free(block);
}
// A block that moves is given back: it is inspected as free would.
void* realloc(void* block, std::size_t size) {
  if (grelk::testing::freed_blocks::active_watch == nullptr) return __libc_realloc(block, size);
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* moved = malloc(size);
  if (moved == nullptr) return nullptr;
  const std::size_t old_size = malloc_usable_size(block);
  ::memcpy(moved, block, old_size < size ? old_size : size);
  free(block);
  return moved;
}
// Aligned blocks (aligned operator new among them) come from the same heap.
void* memalign(std::size_t alignment, std::size_t size) {
  return grelk::testing::freed_blocks::filled(__libc_memalign(alignment, size));
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}

#endif

namespace grelk::testing {

// A text no block holds by chance: letters and digits only, so that it
// passes through JSON and PEM unchanged. Wiped when released, as every text
// a test builds around it must be.
inline SecretString make_marker() {
  static const char digits[] = "0123456789abcdef";
  SecretString marker = "MarkerOfSecretText";
  for (int i = 0; i < 48; ++i) marker.push_back(digits[std::rand() % 16]);
  return marker;
}

// Counts the freed blocks that hold the marker while it lives.
class FreedBlocks {
 public:
  explicit FreedBlocks(std::string_view marker) {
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
