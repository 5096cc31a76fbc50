/*
 * Checks the exact bytes for one entry of each source kind, and refusals for an empty list and a
 * bad OID.
 */
#include "core/cert/extensions/cms_content_constraints.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(CmsContentConstraints, Encodings) {
  // id-data 1.2.840.113549.1.7.1 and id-signedData 1.2.840.113549.1.7.2.
  auto der = CmsContentConstraints{{{"1.2.840.113549.1.7.1", true}, {"1.2.840.113549.1.7.2", false}}}.to_der();
  ASSERT_TRUE(der);
  // Each OID TLV is 11 bytes. The canSource entry is just that (300b). The cannotSource entry adds
  // 0a0101 for 14 bytes (300e). Together with their headers they make 29 bytes (1d hex).
  EXPECT_EQ(to_hex(*der), to_hex(from_hex("301d 300b 06092a864886f70d010701 300e 06092a864886f70d010702 0a0101")));
}

TEST(CmsContentConstraints, Refusals) {
  auto der = CmsContentConstraints{}.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().message(), "Encoding error: CMS content constraints must have at least one entry");
  // A malformed OID gives an Encoding error, not InvalidCertificate as in the alternative-name
  // code.
  der = CmsContentConstraints{{{"1.2.x", true}}}.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Encoding);
}

}  // namespace
}  // namespace grelk::core
