#include "core/cert/extensions/idna.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

namespace grelk::core {
namespace {

bool is_plain_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

char ascii_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool has_a_label(std::string_view lower) {
  return lower.starts_with("xn--") || lower.find(".xn--") != std::string_view::npos;
}

}  // namespace

Result<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // For ASCII without A-labels the mapping is lower-casing alone. Leaving the
  // library out also leaves our own label and length checks to report
  // over-long labels and names, with their own texts.
  std::string lower(domain);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (is_plain_ascii(domain) && !has_a_label(lower)) return lower;

  // Never IDN2_USE_STD3_ASCII_RULES: it deletes characters instead of
  // refusing them, so the name written would differ from the one asked for.
  if (domain.find('\0') != std::string_view::npos) return unexpected(std::string("domain contains null byte"));
  std::string input(domain);  // the library wants a terminated string
  char* output = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK) return unexpected(std::string(idn2_strerror(rc)));
  return std::string(output);
}

}  // namespace grelk::core
