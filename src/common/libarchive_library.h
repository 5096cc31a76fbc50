#pragma once
// libarchive, opened on first use rather than at start-up (see libarchive_library.cpp).

#include <optional>
#include <string>

namespace grelk::common {

// Opens libarchive and finds its functions, once; later calls repeat the
// outcome. None when it is ready, else why it cannot be used. Must succeed
// before any libarchive function is called.
std::optional<std::string> load_libarchive();

}  // namespace grelk::common
