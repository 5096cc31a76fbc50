#pragma once
// libpq, opened on first use rather than at start-up (see libpq_library.cpp).

#include <optional>
#include <string>

namespace grelk::db {

// Opens libpq and finds its functions, once; later calls repeat the outcome.
// None when it is ready, else why it cannot be used. Must succeed before any
// libpq function is called.
std::optional<std::string> load_libpq();

}  // namespace grelk::db
