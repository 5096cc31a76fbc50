#include "common/zlib_memory.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <limits>

namespace grelk::common {
namespace {

// zlib's free function is given no size: each block starts with its own
// length, in a header as large as malloc's alignment so that what zlib gets
// keeps that alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

voidpf allocate(voidpf, uInt items, uInt size) {
  const std::size_t bytes = std::size_t{items} * size;
  if (size != 0 && bytes / size != items) return Z_NULL;
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeader) return Z_NULL;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + bytes));
  if (block == nullptr) return Z_NULL;
  *reinterpret_cast<std::size_t*>(block) = bytes;
  return block + kHeader;
}

void release(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  auto* block = static_cast<unsigned char*>(address) - kHeader;
  OPENSSL_cleanse(block, kHeader + *reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void use_wiping_allocation(z_stream& stream) {
  stream.zalloc = allocate;
  stream.zfree = release;
  stream.opaque = Z_NULL;
}

}  // namespace grelk::common
