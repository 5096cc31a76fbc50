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

std::size_t start_of_last(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
  return start;
}

// The bidirectional formatting characters: embeddings and overrides
// (U+202A-U+202E), isolates (U+2066-U+2069) and the marks U+200E, U+200F and
// U+061C. A stored name holding one reorders what the terminal shows of the
// rest of its line, so it is escaped as a control character is.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

void append_hex_escape(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

// Appends the escaped form of the unit at `i` (one character, or the bytes
// of one invalid sequence) and returns the offset after it.
std::size_t append_escaped_unit(std::string& out, std::string_view text, std::size_t i) {
  const auto first = static_cast<unsigned char>(text[i]);
  if (first >= 0x20 && first < 0x7f) {
    out.push_back(static_cast<char>(first));
    return i + 1;
  }
  const utf8::Sequence sequence = utf8::sequence_at(text, i);
  std::size_t end = i + sequence.length;
  if (sequence.valid()) {
    std::size_t next = i;
    const char32_t c = utf8::next_code_point(text, next);
    if (!utf8::is_control(c) && !is_bidi_control(c)) {
      out.append(text.substr(i, end - i));
      return end;
    }
  }
  for (std::size_t k = i; k < end; ++k) append_hex_escape(out, static_cast<unsigned char>(text[k]));
  return end;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i = append_escaped_unit(out, text, i);
  return out;
}

std::string escape_controls_keeping_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      out.push_back('\n');
      ++i;
    } else {
      i = append_escaped_unit(out, text, i);
    }
  }
  return out;
}

std::string truncate_escaped(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t cut = 0;  // the end of the last whole unit that leaves room for "..."
  for (std::size_t i = 0; i < text.size();) {
    i = append_escaped_unit(out, text, i);
    if (out.size() + 3 <= max) cut = out.size();
    if (out.size() > max) {
      out.resize(cut);
      return out + "...";
    }
  }
  return out;
}

std::size_t white_space_length(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return 0;
  std::size_t end = offset;
  // An invalid sequence reads as U+FFFD, which is not white space.
  return utf8::is_white_space(utf8::next_code_point(text, end)) ? end - offset : 0;
}

std::size_t white_space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  std::size_t start = start_of_last(text.substr(0, end));
  return white_space_length(text, start) == end - start ? end - start : 0;
}

std::string truncate(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max - 3;
  // Step back to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t characters = 0;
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
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(indent).append(escape_controls(line)).push_back('\n');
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
    if (is_extending(last)) continue;
    // A base character joined to the one before it by a zero-width joiner
    // belongs to the same sequence.
    if (text.size() < 3 || text.substr(text.size() - 3) != "\xE2\x80\x8D") return;
  }
}

}  // namespace grelk::shell
