#include "shell/terminal/general_error.h"

#include <cstdio>

namespace grelk::shell {
namespace {

// The text with every line after the first indented by `indent` spaces.
std::string indented(const std::string& text, std::size_t indent) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

GeneralError GeneralError::from_prompt(const IoError& error) {
  return GeneralError("IO error: " + error.message(), {error.message()});
}

std::string GeneralError::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  // Appended piece by piece: GCC 12 warns falsely about "text" + string.
  if (causes_.size() == 1) {
    out += "\n    ";
    out += indented(causes_.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "\n%5zu: ", i);
    out += number;
    out += indented(causes_[i], 7);
  }
  return out;
}

}  // namespace grelk::shell
