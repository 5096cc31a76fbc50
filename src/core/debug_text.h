#pragma once

#include <string>
#include <string_view>

namespace grelk {

// The diagnostic form of a user-supplied text: in double quotes, with
// backslash escapes for quotes, backslashes and control characters ("\n",
// "\r", "\t", "\0", the other C0, DEL and C1 characters as "\u{1b}"), and
// each byte that is not part of valid UTF-8 as "\xff".
std::string debug_quote(std::string_view text);

}  // namespace grelk
