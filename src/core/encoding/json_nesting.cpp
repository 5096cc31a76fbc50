/*
 * Refuses JSON text whose brackets, outside strings, open more than kMaxJsonNesting levels at any
 * point.
 */
#include "core/encoding/json_nesting.h"

#include <cstddef>

namespace grelk::core {

bool json_nests_too_deep(std::string_view text) {
  return walk_json_nesting(text, [](std::ptrdiff_t depth, bool) {
    return depth > static_cast<std::ptrdiff_t>(kMaxJsonNesting);
  });
}

}  // namespace grelk::core
