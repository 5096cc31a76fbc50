#include "core/debug_text.h"

#include <cstdio>

#include "core/encoding/utf8.h"

namespace grelk {

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char buffer[16];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    const utf8::Sequence sequence = utf8::sequence_at(text, i);
    if (!sequence.valid()) {
      // Bytes that are no character at all: each one by its value.
      for (std::size_t end = i + sequence.length; i < end; ++i) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[i]));
        out += buffer;
      }
      continue;
    }
    // next_code_point moves i past the character, so start keeps where its bytes begin for the
    // copy.
    const std::size_t start = i;
    const char32_t cp = utf8::next_code_point(text, i);
    if (utf8::is_control(cp)) {
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace grelk
