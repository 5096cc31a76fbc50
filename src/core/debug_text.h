#pragma once

#include <string>
#include <string_view>

namespace grelk {

// The diagnostic form of a user-supplied text: in double quotes, with
// backslash escapes for quotes, backslashes and control characters
// ("\n", "\r", "\t", "\0", others as "\u{1b}").
std::string debug_quote(std::string_view text);

}  // namespace grelk
