/*
 * Scans the text once and fails at the first offending byte it meets, whether a zero byte or a
 * byte of 0x80 or more. Either message quotes the whole text through debug_quote, and empty text
 * passes.
 */
#include "core/cert/extensions/ia5_text.h"

#include <string>

#include "core/debug_text.h"

namespace grelk::core {

Result<void, Error> check_ia5_text(std::string_view what, std::string_view text) {
  for (char ch : text) {
    // The cast to unsigned makes bytes above 0x7F compare as 128 to 255 instead of as negative
    // values.
    auto byte = static_cast<unsigned char>(ch);
    if (byte == 0) return unexpected(Error::invalid_certificate(std::string(what) + " contains null byte: " + debug_quote(text)));
    if (byte >= 0x80) {
      return unexpected(Error::invalid_certificate(std::string(what) + " must be ASCII (IA5String): " + debug_quote(text)));
    }
  }
  return {};
}

}  // namespace grelk::core
