/*
 * Tests S/MIME capability encoding, including the empty list and a capability long enough to need
 * long-form lengths.
 */
#include "core/cert/extensions/smime_capabilities.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(SmimeCapabilities, Encodings) {
  EXPECT_EQ(to_hex(SmimeCapabilities{}.to_der()), "3000");
  // aes256-CBC without parameters; rc2-CBC with key size 128.
  SmimeCapabilities capabilities{{from_hex("060960864801650304012a"), from_hex("06082a864886f70d0302 02020080")}};
  EXPECT_EQ(to_hex(capabilities.to_der()),
            to_hex(from_hex("301d 300b 060960864801650304012a 300e 06082a864886f70d0302 02020080")));
}

TEST(SmimeCapabilities, LongCapabilityGetsTheLongForm) {
  Bytes capability = from_hex("06022a03");
  // 200 filler bytes make 204 bytes of content: inner header 30 81 cc and outer length 207 = 0xcf,
  // both in the long form.
  capability.resize(4 + 200, 0x05);
  Bytes der = SmimeCapabilities{{capability}}.to_der();
  EXPECT_EQ(to_hex(ByteView(der).first(6)), "3081cf3081cc");
  // Two three-byte headers are the only bytes added around the capability.
  EXPECT_EQ(der.size(), 6u + capability.size());
}

}  // namespace
}  // namespace grelk::core
