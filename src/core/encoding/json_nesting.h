#pragma once
// How deep arrays and objects may nest in the JSON files read from outside
// with nlohmann's parser (the backup manifest, the approvers' auth.json).
// That parser keeps no depth limit of its own, and its tree costs memory
// for every level, while these files are a few levels deep: a deeper text
// is refused before it is parsed.

#include <cstddef>
#include <string_view>

namespace grelk::core {

inline constexpr std::size_t kMaxJsonNesting = 32;

// True when arrays and objects nest deeper than kMaxJsonNesting anywhere in
// the text (brackets inside strings do not count). Text that is not JSON is
// left to the parser.
bool json_nests_too_deep(std::string_view text);

}  // namespace grelk::core
