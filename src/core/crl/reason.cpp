#include "core/crl/reason.h"

#include <string>

namespace grelk::core::crl {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the Unicode lower-casing of `text` is the lower-cased ASCII `name`,
// without making the lower-cased copy (a CRL reads one reason per entry):
// the letters fold, KELVIN SIGN (U+212A) becomes "k", and every other
// non-ASCII character lower-cases to something non-ASCII, so it can match
// nothing.
bool lower_case_matches(std::string_view text, std::string_view name) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::size_t i = 0;
  for (const char c : name) {
    if (i == text.size()) return false;
    const char wanted = ascii_lower(c);
    if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      if (wanted != 'k') return false;
      i += kKelvinSign.size();
    } else if (static_cast<unsigned char>(text[i]) < 0x80 && ascii_lower(text[i]) == wanted) {
      ++i;
    } else {
      return false;
    }
  }
  return i == text.size();
}

}  // namespace

std::optional<ReasonCode> reason_code(std::string_view text) {
  for (const Reason& reason : kReasons) {
    if (lower_case_matches(text, reason.name)) return reason.code;
  }
  return std::nullopt;
}

}  // namespace grelk::core::crl
