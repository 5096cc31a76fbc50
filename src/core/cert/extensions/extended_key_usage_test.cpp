/*
 * Checks the preset and list encodings of extended key usage against hex. It also checks that an
 * unencodable purpose fails as a Der error that quotes the bad text.
 */
#include "core/cert/extensions/extended_key_usage.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(ExtendedKeyUsage, Presets) {
  struct Case {
    ExtendedKeyUsage usage;
    const char* hex;
  } cases[] = {
      {ExtendedKeyUsage::tls_client(), "30 0a 06 08 2b 06 01 05 05 07 03 02"},
      {ExtendedKeyUsage::tls_server(), "30 0a 06 08 2b 06 01 05 05 07 03 01"},
      {ExtendedKeyUsage::time_stamping(), "30 0a 06 08 2b 06 01 05 05 07 03 08"},
      {ExtendedKeyUsage{{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}},
       "30 14 06 08 2b 06 01 05 05 07 03 02 06 08 2b 06 01 05 05 07 03 01"},
      {ExtendedKeyUsage{}, "30 00"},
  };
  // A one-purpose value is 0x0a = 10 bytes: two header bytes plus the 8-byte OID. Two purposes
  // make 0x14 = 20, and an empty list gives 30 00.
  for (const auto& c : cases) {
    auto der = c.usage.to_der();
    ASSERT_TRUE(der) << c.hex;
    EXPECT_EQ(to_hex(*der), to_hex(from_hex(c.hex)));
  }
}

TEST(ExtendedKeyUsage, UnencodableOidIsADerError) {
  // The valid first purpose does not save the list. The second is not a dotted OID, so it fails
  // the whole encoding.
  auto der = ExtendedKeyUsage{{"1.3.6.1.5.5.7.3.1", "server"}}.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Der);
  EXPECT_NE(der.error().message().find("\"server\""), std::string::npos) << der.error().message();
}

}  // namespace
}  // namespace grelk::core
