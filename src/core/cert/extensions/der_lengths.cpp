#include "core/cert/extensions/der_lengths.h"

#include "core/der/writer.h"

namespace grelk::core {

void encode_der_length(Bytes& out, std::size_t length) { der::append_length(out, length); }

void encode_length(Bytes& out, std::size_t length) { encode_der_length(out, length); }

void encode_ia5_length(Bytes& out, std::size_t length) { encode_der_length(out, length); }

void encode_der_uint(Bytes& out, std::uint32_t value) {
  std::uint8_t bytes[5] = {0, static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                           static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  std::size_t start = 1;
  while (start < 4 && bytes[start] == 0) ++start;
  // A set top bit would read back as negative: keep one zero byte in front.
  if (bytes[start] & 0x80) --start;
  out.push_back(static_cast<std::uint8_t>(5 - start));
  out.insert(out.end(), bytes + start, bytes + 5);
}

}  // namespace grelk::core
