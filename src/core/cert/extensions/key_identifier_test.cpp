/*
 * Checks the key identifier against the SHA-256 digest of "abc", the long-form length for a
 * 128-byte identifier, and the keyIdentifier-only layout of AuthorityKeyIdentifier.
 */
#include "core/cert/extensions/key_identifier.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(SubjectKeyIdentifier, FirstTwentyBytesOfSha256) {
  // FIPS 180-2 test vector: SHA-256("abc").
  auto id = SubjectKeyIdentifier::from_public_key(as_bytes("abc"));
  // The first 20 bytes of that digest.
  EXPECT_EQ(to_hex(id.id), "ba7816bf8f01cfea414140de5dae2223b00361a3");
  EXPECT_EQ(to_hex(id.to_der()), "0414ba7816bf8f01cfea414140de5dae2223b00361a3");
}

TEST(SubjectKeyIdentifier, LongIdentifierGetsTheLongForm) {
  SubjectKeyIdentifier id{Bytes(128, 0xab)};
  Bytes der = id.to_der();
  // A length of 128 = 0x80 cannot use the short form, so the header is 04 81 80, three bytes.
  ASSERT_EQ(der.size(), 3u + 128u);
  EXPECT_EQ(to_hex(ByteView(der).first(3)), "048180");
}

TEST(AuthorityKeyIdentifier, KeyIdentifierOnly) {
  // 80 04 wraps the 4 id bytes, and the SEQUENCE holds those 6 bytes.
  EXPECT_EQ(to_hex(AuthorityKeyIdentifier{from_hex("01020304")}.to_der()), "3006800401020304");
  Bytes twenty(20, 0x11);
  // 20 = 0x14 id bytes, and the SEQUENCE holds 22 = 0x16.
  EXPECT_EQ(to_hex(AuthorityKeyIdentifier{twenty}.to_der()), "30168014" + to_hex(twenty));
}

}  // namespace
}  // namespace grelk::core
