/*
 * Checks the KeyUsage BIT STRING for common bit sets, the switch from one to two content bytes
 * once a bit above 7 is set, and the count of unused trailing bits. It also checks that the
 * constants sit at the RFC bit positions.
 */
#include "core/cert/extensions/key_usage.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// Worked case: 0x0061 sets bits 0, 5 and 6, which reverse to 1000 0110 = 0x86. The last set bit
// leaves one trailing zero, so 1 bit is unused. 0x8000 puts bit 15 in the second byte as 0x01, so
// 0 bits are unused and the first byte is 00.
TEST(KeyUsage, NamedBitStrings) {
  struct Case {
    std::uint16_t bits;
    const char* hex;
  } cases[] = {
      {0x0061, "03 02 01 86"},     // CA: digitalSignature, keyCertSign, cRLSign
      {0x0005, "03 02 05 a0"},     // TLS server: digitalSignature, keyEncipherment
      {0x0001, "03 02 07 80"},     // digitalSignature
      {0x0100, "03 03 07 00 80"},  // decipherOnly needs the second byte
      {0x0000, "03 02 07 00"},
      {0x0180, "03 03 07 01 80"},  // encipherOnly and decipherOnly
      {0x0002, "03 02 06 40"},
      {0x00ff, "03 02 00 ff"},
      {0x8000, "03 03 00 00 01"},
  };
  // Printing c.bits names the failing set.
  for (const auto& c : cases) EXPECT_EQ(to_hex(KeyUsage{c.bits}.to_der()), to_hex(from_hex(c.hex))) << c.bits;
}

TEST(KeyUsage, ConstantsAreTheRfcBits) {
  EXPECT_EQ(KeyUsage::kDigitalSignature | KeyUsage::kKeyCertSign | KeyUsage::kCrlSign, 0x0061);
  EXPECT_EQ(KeyUsage::kDigitalSignature | KeyUsage::kKeyEncipherment, 0x0005);
  EXPECT_EQ(KeyUsage::kDecipherOnly, 0x0100);
}

}  // namespace
}  // namespace grelk::core
