#include "core/escaped_text.h"

#include "core/encoding/utf8.h"

namespace grelk {
namespace {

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

std::string display_quote(std::string_view text) { return "\"" + escape_controls(text) + "\""; }

}  // namespace grelk
