#include "core/cert/extensions/key_usage.h"

namespace grelk::core {
namespace {

// Bit 0 of the set goes to the most significant bit of the byte.
std::uint8_t reversed(std::uint8_t byte) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) {
    if (byte & (1u << i)) out |= static_cast<std::uint8_t>(0x80u >> i);
  }
  return out;
}

std::uint8_t unused_bits(std::uint8_t last) {
  if (last == 0) return 7;
  int highest = 7;
  while (!(last & (1u << highest))) --highest;
  return static_cast<std::uint8_t>(7 - highest);
}

}  // namespace

Bytes KeyUsage::to_der() const {
  auto low = static_cast<std::uint8_t>(bits & 0xff);
  auto high = static_cast<std::uint8_t>(bits >> 8);
  if (high == 0) return {0x03, 0x02, unused_bits(low), reversed(low)};
  return {0x03, 0x03, unused_bits(high), reversed(low), reversed(high)};
}

}  // namespace grelk::core
