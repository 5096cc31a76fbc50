#include "core/audit/unicode_text.h"

#include <unicode/uchar.h>

#include "core/encoding/icu_library.h"
#include "core/encoding/utf8.h"

namespace grelk::core::audit_text {
namespace {

// Combining marks would join the quote or backslash before them; the other
// classes do not print.
bool shown_escaped(char32_t cp) {
  // Checked before the space test and the category switch, so a combining mark is escaped whatever
  // its general category.
  if (icu::has_binary_property(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  if (cp == U' ') return false;
  switch (icu::char_type(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string debug_literal(std::string_view text) {
  std::string out = "\"";
  // The index is advanced by next_code_point, so the loop has no increment of its own.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::next_code_point(text, i);
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (shown_escaped(cp)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      utf8::append(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace grelk::core::audit_text
