#pragma once
// Line and column of what is wrong in a state.json text. simdjson's DOM
// parser keeps no source positions, so a failed reading is positioned
// afterwards, from the text alone: a value the format refuses by scanning
// the text along the path that led to it, a syntax error by a second,
// position-tracking parse. Both run only once something is wrong.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/state/state_error.h"

namespace grelk::shell {

// The error `text` placed just after the value that `path` reaches in the
// valid JSON `document`: at each level the index of an object's member or
// of an array's element.
JsonError json_error_at_path(std::string text, std::string_view document, const std::vector<std::uint32_t>& path);

// The error for a `text` the DOM parser refused: `empty` when it found no
// value at all; `parser_message`, its own account, when no other is found.
JsonError json_syntax_error(std::string_view text, bool empty, std::string_view parser_message);

}  // namespace grelk::shell
