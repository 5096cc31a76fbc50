#pragma once
// The Unicode rules the audit log depends on: the diagnostic literal of a
// text in the chain hash, and the UTF-8 and white-space rules of reading.

#include <cstddef>
#include <string>
#include <string_view>

namespace grelk::core::audit_text {

// Decodes the UTF-8 character at `i` and moves `i` past it; an invalid
// sequence yields U+FFFD and moves past its first byte only.
char32_t next_code_point(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t code_point);
bool is_valid_utf8(std::string_view text);

// `text` without characters of the Unicode White_Space property at either end.
std::string_view trim_white_space(std::string_view text);

// The text in double quotes as the chain hash has always carried it: \0 \t
// \r \n \\ \" escaped; combining marks and characters that do not print
// (controls, format characters, private use, unassigned code points,
// separators other than the space) as \u{hex}; everything else unchanged,
// the single quote included.
std::string debug_literal(std::string_view text);

}  // namespace grelk::core::audit_text
