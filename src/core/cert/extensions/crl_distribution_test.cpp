/*
 * Checks the CRL distribution points encoder byte for byte. It writes one DistributionPoint per
 * URL in the given order, switches to the long length form for a 200-byte URL, and refuses URLs
 * that hold a zero byte or a byte of 0x80 or more. The expected prefixes follow from the URL
 * lengths, since each wrapper adds its own header.
 */
#include "core/cert/extensions/crl_distribution.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::to_hex;

std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }

TEST(CrlDistributionPoints, OnePointPerUrl) {
  std::string url = "http://crl.test/a.cr";  // 20 bytes
  auto der = CrlDistributionPoints::with_url(url).to_der();
  ASSERT_TRUE(der);
  // With a 20-byte URL, 86 14 plus the URL makes 22 bytes. a0 16 wraps that to 24, a0 18 to 26 and
  // 30 1a to 28, all inside the outer 30 1c.
  EXPECT_EQ(to_hex(*der), "301c301aa018a0168614" + hex_of(url));

  // The URLs stay in the given order and are not sorted. Each 8-byte URL grows to 16 bytes, so the
  // two together make 0x20 = 32.
  der = CrlDistributionPoints{{"http://b", "http://a"}}.to_der();
  ASSERT_TRUE(der);
  EXPECT_EQ(to_hex(*der), "3020300ea00ca00a8608" + hex_of("http://b") + "300ea00ca00a8608" + hex_of("http://a"));

  EXPECT_EQ(to_hex(*CrlDistributionPoints{}.to_der()), "3000");
}

TEST(CrlDistributionPoints, LongUrlUsesTheLongForm) {
  std::string url = "http://x/" + std::string(191, 'c');  // 200 bytes
  auto der = CrlDistributionPoints::with_url(url).to_der();
  ASSERT_TRUE(der);
  // Every header here is three bytes long. The lengths run 200 = 0xc8, then 203, 206, 209 and 212;
  // each is over 127, so each is written as 0x81 plus one length byte.
  EXPECT_EQ(to_hex(*der), "3081d43081d1a081cea081cb8681c8" + hex_of(url));
}

TEST(CrlDistributionPoints, UrlsMustBeAscii) {
  // The explicit length keeps the zero byte, where a plain literal would end at it.
  auto der = CrlDistributionPoints::with_url(std::string("http://a\0b", 10)).to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::InvalidCertificate);
  EXPECT_EQ(der.error().text(), "CRL distribution point URL contains null byte: \"http://a\\0b\"");
  // The first URL passes, but the 0xFF byte in the second URL fails the whole list.
  der = CrlDistributionPoints{{"http://ok", "http://\xFF"}}.to_der();
  ASSERT_FALSE(der);
  // The byte that is no UTF-8 is shown by its value in the quoted text.
  EXPECT_EQ(der.error().text(), "CRL distribution point URL must be ASCII (IA5String): \"http://\\xff\"");
}

}  // namespace
}  // namespace grelk::core
