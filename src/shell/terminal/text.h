#pragma once
// Small text helpers of the shell: Unicode white space inside a line, the
// shortening and padding of table cells and the erasing of characters. (UTF-8 validity
// and trimming: core/encoding/utf8.h; the escaping of outside texts:
// core/escaped_text.h.)

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/escaped_text.h"
#include "core/result.h"
#include "core/time/date_time.h"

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

// A table cell: the text followed by spaces up to `width` characters (code
// points, so that a name with accents lines up with the others); a longer
// text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);

struct TableCell {
  std::string_view text;
  std::size_t width;
};
// Appends one table row: every cell padded to its width (pad_right), the
// last one too, the cells separated by one space, then a line feed.
void append_table_row(std::string& out, std::initializer_list<TableCell> cells);

// "2030-01-01 00:00:00 UTC": an instant on the terminal, to the whole second.
std::string display_date_time(const core::UtcDateTime& time);
// "2030-01-01 00:00:00": the same without the zone.
std::string date_time_text(const core::UtcDateTime& time);
// "2030-01-01": the day of an instant (years 0 to 9999).
std::string display_date(const core::UtcDateTime& time);
// "2030-01-01 12:34": an instant's date and minute.
std::string date_minute_text(const core::UtcDateTime& time);

// Why a word is not a decimal number within its bounds.
enum class DecimalFault {
  kNotANumber,  // empty, a sign other than one leading "+", any other character
  kTooLarge,    // digits only, but above the maximum (however many there are)
};
// A decimal number: an optional single "+" followed by one or more ASCII
// digits, at most `max`.
Result<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max);

// A document printed on request (a PEM text): every line of the text after
// `indent`, escaped (escape_controls), each ended by a line feed. Lines end
// at line feeds, a carriage return before one is dropped, and a final line
// feed starts no further line.
std::string indented_lines(std::string_view text, std::string_view indent);

// Removes the last user-perceived character (a base character with the
// combining marks and joiners that follow it); nothing at an empty text.
void erase_last_character(std::string& text);

}  // namespace grelk::shell
