#include "core/crl/reason.h"

#include <string>

namespace grelk::core::crl {
namespace {

// Unicode lower-casing of a text that can only match an ASCII name: the
// letters fold, KELVIN SIGN (U+212A) becomes "k", and every other non-ASCII
// character lower-cases to something non-ASCII, so it can match nothing.
std::optional<std::string> lower_for_matching(std::string_view text) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
    } else if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      lower += 'k';
      i += kKelvinSign.size();
    } else {
      return std::nullopt;
    }
  }
  return lower;
}

bool equal_ignoring_ascii_case(std::string_view lower, std::string_view name) {
  if (lower.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (lower[i] != (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c)) return false;
  }
  return true;
}

}  // namespace

std::optional<ReasonCode> reason_code(std::string_view text) {
  const auto lower = lower_for_matching(text);
  if (!lower) return std::nullopt;
  for (const Reason& reason : kReasons) {
    if (equal_ignoring_ascii_case(*lower, reason.name)) return reason.code;
  }
  return std::nullopt;
}

}  // namespace grelk::core::crl
