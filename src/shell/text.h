#pragma once
// Small text helpers of the shell: Unicode white space inside a line, the
// shortening of table cells and the erasing of characters. (UTF-8 validity
// and trimming: core/encoding/utf8.h.)

#include <cstddef>
#include <string>
#include <string_view>

namespace grelk::shell {

// The length in bytes of the Unicode white-space character that starts at
// `offset`, or 0 when the character there is not white space (or not valid).
std::size_t white_space_length(std::string_view text, std::size_t offset);

// The length of the Unicode white-space character that ends just before
// `end`, or 0.
std::size_t white_space_length_before(std::string_view text, std::size_t end);

// The text unchanged when it fits in `max` bytes; otherwise its longest
// prefix of at most `max` - 3 bytes that ends on a character boundary,
// followed by "...". `max` is at least 3.
std::string truncate(std::string_view text, std::size_t max);

// Removes the last user-perceived character (a base character with the
// combining marks and joiners that follow it); nothing at an empty text.
void erase_last_character(std::string& text);

}  // namespace grelk::shell
