#pragma once
// Allocation functions for zlib streams that wipe every block before it goes
// back to the heap: the deflate window and the inflate window hold the
// uncompressed bytes of a backup, keys included.

#include <zlib.h>

namespace grelk::common {

// Sets zalloc, zfree and opaque of a stream not yet initialised.
void use_wiping_allocation(z_stream& stream);

}  // namespace grelk::common
