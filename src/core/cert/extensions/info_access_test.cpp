/*
 * Tests the DER written for the authority and subject information-access extensions. The tests
 * cover one AccessDescription with short and long length forms and the fixed order of access
 * methods in the outer SEQUENCE, whatever order the lists were filled in. They also cover empty
 * lists, refusal of URLs that are not plain ASCII or hold a NUL, and the error kind when the
 * access method is not an OID. Expected bytes are assembled from hex pieces so that each tag and
 * length can be checked by eye.
 */
#include "core/cert/extensions/info_access.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// Hex of the raw bytes of a text, used to splice URL content into expected DER.
std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }

// id-ad-* OIDs 1.3.6.1.5.5.7.48.n in full DER.
std::string method(int n) { return to_hex(from_hex("06082b060105050730")) + to_hex(Bytes{static_cast<std::uint8_t>(n)}); }

TEST(InformationAccess, AccessDescription) {
  auto der = AuthorityInfoAccess::encode_access_description(AuthorityInfoAccess::kOcsp, "http://ocsp.example");
  ASSERT_TRUE(der);
  // 0x1f = 31 content bytes: the 10-byte OID TLV from method(1), plus 86 13 (context tag [6],
  // primitive), plus the 19 URL bytes.
  EXPECT_EQ(to_hex(*der), "301f" + method(1) + "8613" + hex_of("http://ocsp.example"));

  std::string long_url = "http://x/" + std::string(191, 'a');  // 200 bytes
  der = AuthorityInfoAccess::encode_access_description(AuthorityInfoAccess::kCaIssuers, long_url);
  ASSERT_TRUE(der);
  // URL length 200 = 0xc8 becomes 81 c8. The content is 10 + 3 + 200 = 213 = 0xd5, so the SEQUENCE
  // also takes the long form 30 81 d5.
  EXPECT_EQ(to_hex(*der), "3081d5" + method(2) + "8681c8" + hex_of(long_url));
}

TEST(InformationAccess, OcspBeforeCaIssuersWhateverTheFillOrder) {
  AuthorityInfoAccess aia;
  aia.ca_issuers_urls = {"http://ca/c.crt"};
  aia.ocsp_urls = {"http://o1", "http://o2"};
  auto der = aia.to_der();
  ASSERT_TRUE(der);
  std::string content = "3015" + method(1) + "8609" + hex_of("http://o1") + "3015" + method(1) + "8609" +
                        hex_of("http://o2") + "301b" + method(2) + "860f" + hex_of("http://ca/c.crt");
  // Each OCSP entry is 10 + 2 + 9 = 21 bytes (0x15) and the caIssuers entry is 10 + 2 + 15 = 27
  // (0x1b). With headers that is 23 + 23 + 29 = 75 = 0x4b, and the OCSP URLs come first even
  // though caIssuers was filled first.
  EXPECT_EQ(to_hex(*der), "304b" + content);
}

TEST(InformationAccess, RepositoryBeforeTimeStamping) {
  SubjectInformationAccess sia;
  sia.time_stamping_urls = {"http://tsa"};
  sia.ca_repository_urls = {"http://repo"};
  auto der = sia.to_der();
  ASSERT_TRUE(der);
  // Method 5 comes before method 3 here. The entries are 10 + 2 + 11 = 23 (0x17) and 10 + 2 + 10 =
  // 22 (0x16), so the outer content is 25 + 24 = 49 = 0x31.
  EXPECT_EQ(to_hex(*der), "30313017" + method(5) + "860b" + hex_of("http://repo") + "3016" + method(3) + "860a" +
                              hex_of("http://tsa"));
}

TEST(InformationAccess, EmptyListsGiveAnEmptySequence) {
  // Dereferenced without a check because encoding empty lists is expected to succeed.
  EXPECT_EQ(to_hex(*AuthorityInfoAccess{}.to_der()), "3000");
  EXPECT_EQ(to_hex(*SubjectInformationAccess{}.to_der()), "3000");
}

TEST(InformationAccess, UrlsMustBeAscii) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {std::string("http://a\0.example", 17), "Information access URL contains null byte: \"http://a\\0.example\""},
      {"http://\xC3\xA9.example", "Information access URL must be ASCII (IA5String): \"http://\xC3\xA9.example\""},
  };
  for (const auto& c : cases) {
    AuthorityInfoAccess aia;
    aia.ocsp_urls = {c.url};
    auto der = aia.to_der();
    // The expected message is streamed so a failure shows which case broke.
    ASSERT_FALSE(der) << c.message;
    EXPECT_EQ(der.error().kind(), Error::Kind::InvalidCertificate);
    EXPECT_EQ(der.error().text(), c.message);
    SubjectInformationAccess sia;
    sia.time_stamping_urls = {c.url};
    // The subject extension must refuse the same URLs; only failure is asserted, not the text.
    EXPECT_FALSE(sia.to_der());
  }
}

TEST(InformationAccess, UnencodableMethodIsADerError) {
  // "ocsp" is not dotted-decimal text, so building the OID fails and the error kind is Der.
  auto der = AuthorityInfoAccess::encode_access_description("ocsp", "http://o");
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Der);
}

}  // namespace
}  // namespace grelk::core
