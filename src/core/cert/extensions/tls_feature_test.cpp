/*
 * Tests the minimal INTEGER encoding of TLS feature numbers and that NoRevAvail encodes as NULL.
 */
#include "core/cert/extensions/tls_feature.h"

#include <gtest/gtest.h>

#include "core/cert/extensions/no_rev_avail.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// Values with the top bit of their first byte set (0x80, 0xff, 0x8000, 0xffff) gain a leading zero
// byte; 0 still takes one content byte.
TEST(TlsFeature, SmallestNonNegativeIntegers) {
  struct Case {
    std::vector<std::uint16_t> features;
    const char* hex;
  } cases[] = {
      {{TlsFeature::kStatusRequest}, "30 03 02 01 05"},
      {{0x7f}, "30 03 02 01 7f"},
      {{0x80}, "30 04 02 02 00 80"},
      {{0xff}, "30 04 02 02 00 ff"},
      {{0x7fff}, "30 04 02 02 7f ff"},
      {{0x8000}, "30 05 02 03 00 80 00"},
      {{0xffff}, "30 05 02 03 00 ff ff"},
      {{0}, "30 03 02 01 00"},
      {{5, 17}, "30 06 02 01 05 02 01 11"},
      {{}, "30 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(TlsFeature{c.features}.to_der()), to_hex(from_hex(c.hex))) << c.hex;
}

TEST(NoRevAvail, IsNull) { EXPECT_EQ(to_hex(NoRevAvail::to_der()), "0500"); }

}  // namespace
}  // namespace grelk::core
