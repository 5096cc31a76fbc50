/*
 * Emits CBOR heads with the shortest argument width, then the raw content of byte and text
 * strings.
 */
#include "ceremony/cbor_writer.h"

namespace grelk::ceremony::cbor {

void Writer::head(std::uint8_t major, std::uint64_t argument) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out_.push_back(static_cast<std::uint8_t>(initial | argument));
    return;
  }
  // Additional information 24..27: the argument follows in 1, 2, 4 or 8 bytes.
  std::uint8_t info = 24;
  std::size_t width = 1;
  // Doubles the width until the argument fits. For 300, one byte is not enough, so info becomes 25
  // and two bytes follow.
  while (width < 8 && argument >> (8 * width) != 0) {
    ++info;
    width *= 2;
  }
  out_.push_back(static_cast<std::uint8_t>(initial | info));
  // Most significant byte first: 300 is written as 0x01 0x2c.
  for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

void Writer::bytes(ByteView content) {
  head(2, content.size());
  append(out_, content);
}

void Writer::text(std::string_view content) {
  head(3, content.size());
  append(out_, as_bytes(content));
}

}  // namespace grelk::ceremony::cbor
