#pragma once
// How deep arrays and objects may nest in the JSON files read from outside
// with nlohmann's parser (the backup manifest, the approvers' auth.json).
// That parser keeps no depth limit of its own, and its tree costs memory
// for every level, while these files are a few levels deep: a deeper text
// is refused before it is parsed. The walk that counts the depth also
// tells the audit log where an entry's object closes.

#include <cstddef>
#include <string_view>

namespace grelk::core {

inline constexpr std::size_t kMaxJsonNesting = 32;

// Walks the brackets of a JSON text that open or close an array or object
// (those inside strings do not count), calling `at(depth, opened)` with the
// depth after each; stops and returns true as soon as `at` does. Text that
// is not JSON is walked all the same: a stray closing bracket takes the
// depth below zero.
template <typename At>
bool walk_json_nesting(std::string_view text, At at) {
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
      if (at(++depth, true)) return true;
    } else if (c == ']' || c == '}') {
      if (at(--depth, false)) return true;
    }
  }
  return false;
}

// True when arrays and objects nest deeper than kMaxJsonNesting anywhere in
// the text. Text that is not JSON is left to the parser.
bool json_nests_too_deep(std::string_view text);

}  // namespace grelk::core
