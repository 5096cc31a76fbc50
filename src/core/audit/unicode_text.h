#pragma once
// The diagnostic literal of a text in the audit chain hash. (The UTF-8 and
// white-space rules of reading: core/encoding/utf8.h.)

#include <string>
#include <string_view>

namespace grelk::core::audit_text {

// The text in double quotes as the chain hash has always carried it: \0 \t
// \r \n \\ \" escaped; combining marks and characters that do not print
// (controls, format characters, private use, unassigned code points,
// separators other than the space) as \u{hex}; everything else unchanged,
// the single quote included.
std::string debug_literal(std::string_view text);

}  // namespace grelk::core::audit_text
