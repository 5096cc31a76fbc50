#include "core/encoding/json_nesting.h"

#include <cstddef>

namespace grelk::core {

bool json_nests_too_deep(std::string_view text) {
  // Signed: a stray closing bracket (text the parser will refuse) takes it
  // below zero, where an unsigned count would wrap round to "too deep".
  std::ptrdiff_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > static_cast<std::ptrdiff_t>(kMaxJsonNesting)) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace grelk::core
