/*
 * Helpers for terminal text that work on UTF-8 bytes: white space at a position, truncating and
 * padding by characters, table rows, date texts, bounded decimal parsing, indented escaped lines,
 * and erasing the last character while editing. Character starts are found by stepping back over
 * continuation bytes (10xxxxxx), and code points are read with utf8::next_code_point. Every date
 * text is derived from display_date_time, cut at fixed byte positions (10 and 16) or with its
 * trailing " UTC" dropped.
 */
#include "shell/terminal/text.h"

#include "core/encoding/utf8.h"

namespace grelk::shell {
namespace {

// Characters that attach to the one before them: combining marks, variation
// selectors, the zero-width joiner and emoji modifiers.
bool is_extending(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Steps back from the last byte over at most three continuation bytes to the start of the last
// UTF-8 sequence; the text must not be empty. If the text ends in a two-byte sequence at offsets 4
// and 5, it returns 4. The limit stops a run of stray continuation bytes from pulling it further
// back.
std::size_t start_of_last(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
  return start;
}

}  // namespace

std::size_t white_space_length(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return 0;
  std::size_t end = offset;
  // An invalid sequence reads as U+FFFD, which is not white space.
  return utf8::is_white_space(utf8::next_code_point(text, end)) ? end - offset : 0;
}

std::size_t white_space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  std::size_t start = start_of_last(text.substr(0, end));
  // The last character counts only if the white space read from its start ends exactly at `end`; a
  // character that is not white space gives 0.
  return white_space_length(text, start) == end - start ? end - start : 0;
}

std::string truncate(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // "..." takes three of the `max` bytes: with max 10 and a 12-byte text, 7 bytes are kept and
  // then "...", or fewer if byte 7 falls inside a character.
  std::size_t cut = max - 3;
  // Step back to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t characters = 0;
  // Width is counted in code points, so a combining mark counts as one just like a base character.
  for (std::size_t i = 0; i < text.size();) {
    utf8::next_code_point(text, i);
    ++characters;
  }
  std::string cell(text);
  if (characters < width) cell.append(width - characters, ' ');
  return cell;
}

void append_table_row(std::string& out, std::initializer_list<TableCell> cells) {
  bool first = true;
  for (const TableCell& cell : cells) {
    if (!first) out += ' ';
    first = false;
    out += pad_right(cell.text, cell.width);
  }
  out += '\n';
}

std::string display_date_time(const core::UtcDateTime& time) { return core::display_text({time.seconds, 0}); }

std::string date_time_text(const core::UtcDateTime& time) {
  std::string text = display_date_time(time);
  text.resize(text.size() - std::string_view(" UTC").size());
  return text;
}

std::string display_date(const core::UtcDateTime& time) { return display_date_time(time).substr(0, 10); }

std::string date_minute_text(const core::UtcDateTime& time) { return display_date_time(time).substr(0, 16); }

Result<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return unexpected(DecimalFault::kNotANumber);
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return unexpected(DecimalFault::kNotANumber);
    // Every character is still read: "99999999999999999999x" is no number.
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays within max exactly when value <= (max - digit) / 10. With max
    // 4294967295 and value 429496729, digit 5 passes ((4294967290) / 10 = 429496729), giving
    // 4294967295, while digit 6 fails (429496728). The `digit > max` test keeps max - digit from
    // wrapping when max is below 9.
    if (too_large || digit > max || value > (max - digit) / 10) {
      too_large = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (too_large) return unexpected(DecimalFault::kTooLarge);
  return value;
}

std::string indented_lines(std::string_view text, std::string_view indent) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only before a line feed, so CRLF text indents like LF text; a
    // lone "\r" at the very end stays and is escaped.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(indent).append(escape_controls(line)).push_back('\n');
    // A final line feed ends the loop with no extra empty indented line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

void erase_last_character(std::string& text) {
  while (!text.empty()) {
    const std::size_t start = start_of_last(text);
    std::size_t end = start;
    const char32_t last = utf8::next_code_point(text, end);
    text.erase(start);
    // Erasing "e" followed by a combining accent takes two passes: the accent is extending, so the
    // loop goes on, and after "e" it returns. For A, joiner, B the passes remove B, then the
    // joiner (extending), then A.
    if (is_extending(last)) continue;
    // A base character joined to the one before it by a zero-width joiner
    // belongs to the same sequence.
    if (text.size() < 3 || text.substr(text.size() - 3) != "\xE2\x80\x8D") return;
  }
}

}  // namespace grelk::shell
