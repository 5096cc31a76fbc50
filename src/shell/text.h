#pragma once
// Small text helpers of the shell: UTF-8 checks, Unicode white space and the
// shortening of table cells.

#include <cstddef>
#include <string>
#include <string_view>

namespace grelk::shell {

bool is_valid_utf8(std::string_view text);

// The length in bytes of the Unicode white-space character that starts at
// `offset`, or 0 when the character there is not white space (or not valid).
std::size_t white_space_length(std::string_view text, std::size_t offset);

// The length of the Unicode white-space character that ends just before
// `end`, or 0.
std::size_t white_space_length_before(std::string_view text, std::size_t end);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The text unchanged when it fits in `max` bytes; otherwise its longest
// prefix of at most `max` - 3 bytes that ends on a character boundary,
// followed by "...". `max` is at least 3.
std::string truncate(std::string_view text, std::size_t max);

// Removes the last user-perceived character (a base character with the
// combining marks and joiners that follow it); nothing at an empty text.
void erase_last_character(std::string& text);

}  // namespace grelk::shell
