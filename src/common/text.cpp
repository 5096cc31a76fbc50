/*
 * Copies valid UTF-8 sequences through unchanged and replaces each invalid one with U+FFFD.
 */
#include "common/text.h"

#include "core/encoding/utf8.h"

namespace grelk::common {

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8::Sequence sequence = utf8::sequence_at(bytes, i);
    if (sequence.valid()) {
      out.append(bytes.substr(i, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The step is sequence_at's length, whether or not the sequence is valid.
    i += sequence.length;
  }
  return out;
}

}  // namespace grelk::common
