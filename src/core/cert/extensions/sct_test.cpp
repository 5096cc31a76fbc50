/*
 * Tests SCT field layout, list framing, the DER wrapper's length forms and the 65535-byte limit at
 * signature, extensions, SCT and list level.
 */
#include "core/cert/extensions/sct.h"

#include <gtest/gtest.h>

#include <numeric>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// Log id bytes 0..31 and timestamp bytes 01..08, which are easy to spot in hex; the signature is
// signature_size bytes of 0x5a.
Sct sample_sct(std::size_t signature_size) {
  Sct sct;
  std::iota(sct.log_id.begin(), sct.log_id.end(), std::uint8_t{0});
  sct.timestamp = 0x0102030405060708;
  sct.signature = {DigitallySigned::kEcdsa, Bytes(signature_size, 0x5a)};
  return sct;
}

TEST(Sct, FieldLayout) {
  Sct sct = sample_sct(0);
  sct.extensions = {0xe1, 0xe2};
  sct.signature = {DigitallySigned::kRsa, {0x01, 0x02, 0x03}};
  auto encoded = sct.encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(to_hex(*encoded), to_hex(from_hex("00"
                                               "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                                               "0102030405060708"
                                               "0002 e1e2"
                                               "04 01 0003 010203")));
  // The signature alone: hash 04, RSA 01, length 0003 and the three bytes.
  EXPECT_EQ(to_hex(*sct.signature.encode()), "040100030102" "03");
}

TEST(SctList, OneEcdsaSct) {
  SctList list{{sample_sct(71)}};
  auto sct = list.scts[0].encode();
  ASSERT_TRUE(sct);
  ASSERT_EQ(sct->size(), 118u);  // 1 + 32 + 8 + 2 + 0 + 1 + 1 + 2 + 71
  auto tls = list.encode_tls();
  ASSERT_TRUE(tls);
  // 0x0076 = 118 is the SCT's own length, and 0x0078 = 120 adds its two-byte prefix.
  EXPECT_EQ(to_hex(*tls), "00780076" + to_hex(*sct));
  auto der = list.to_der();
  ASSERT_TRUE(der);
  // 0x7a = 122 is the TLS list plus its two-byte outer length; under 128, so a one-byte DER
  // length.
  EXPECT_EQ(to_hex(*der), "047a" + to_hex(*tls));
}

TEST(SctList, LongListGetsTheLongLengthForm) {
  SctList list{{sample_sct(71), sample_sct(71)}};
  auto der = list.to_der();
  ASSERT_TRUE(der);
  // Two SCTs of 118 + 2 bytes give a 240-byte list (00f0), 242 with its prefix. That is above 127,
  // so the long form 81 f2 makes a 3-byte header.
  ASSERT_EQ(der->size(), 3u + 2u + 2u * 120u);
  EXPECT_EQ(to_hex(ByteView(*der).first(5)), "0481f200f0");
}

TEST(SctList, EmptyList) {
  EXPECT_EQ(to_hex(*SctList{}.encode_tls()), "0000");
  EXPECT_EQ(to_hex(*SctList{}.to_der()), "04020000");
}

TEST(SctList, TwoByteLengthsAreNeverTruncated) {
  // 65535 is the largest signature a two-byte length can describe.
  Sct fits = sample_sct(65535);
  auto encoded = DigitallySigned{fits.signature}.encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(to_hex(ByteView(*encoded).first(4)), "0403ffff");
  // The SCT itself is now longer than a two-byte length can say.
  auto list = SctList{{fits}}.encode_tls();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), Error::Kind::Encoding);

  Sct too_long = sample_sct(65536);
  auto sct = too_long.encode();
  ASSERT_FALSE(sct);
  EXPECT_EQ(sct.error().kind(), Error::Kind::Encoding);
  EXPECT_EQ(sct.error().text(), "SCT signature of 65536 bytes exceeds the TLS limit of 65535");

  Sct big_extensions = sample_sct(1);
  big_extensions.extensions = Bytes(70000, 0);
  EXPECT_FALSE(big_extensions.encode());

  // Each SCT fits, the list of them does not.
  SctList many;
  for (int i = 0; i < 3; ++i) many.scts.push_back(sample_sct(30000));
  auto tls = many.encode_tls();
  ASSERT_FALSE(tls);
  // Each SCT is 47 + 30000 = 30047 bytes, 30049 with its prefix; three of them make 90147.
  EXPECT_EQ(tls.error().text(), "SCT list of 90147 bytes exceeds the TLS limit of 65535");
}

}  // namespace
}  // namespace grelk::core
