/*
 * Tests the DER output of the certificate-policy extensions by comparing hex strings. It checks
 * each encoder's refusals and their error kinds, and that the single-policy constructors also fill
 * the plain OID list.
 */
#include "core/cert/extensions/policies.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// Hex of raw text, so a URI or notice text can be spliced into an expected encoding between hex
// pieces.
std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }
// Normalises spaced or grouped hex into the exact form to_hex returns, so expectations can be
// written readably.
std::string hex(std::string_view spaced) { return to_hex(from_hex(spaced)); }

TEST(CertificatePolicies, Encodings) {
  // 20 bytes, so its IA5String is written with length 0x14 in the expected hex below.
  std::string cps_uri = "http://x.example/cps";  // 20 bytes
  PolicyInformation with_qualifiers{
      "2.5.29.32.0",
      {Cps{cps_uri}, UserNotice{NoticeReference{"Org", {1, 128}}, std::string("Hi")}}};
  struct Case {
    const char* what;
    CertificatePolicies policies;
    std::string hex;
  } cases[] = {
      {"subordinate CA policy", CertificatePolicies::with_policy("1.3.6.1.4.1.32473.1.1.0"),
       hex("30 0F 30 0D 06 0B 2B 06 01 04 01 81 FD 59 01 01 00")},
      {"super-administrator policy", CertificatePolicies::acme_super_admin(),
       hex("30 0F 30 0D 06 0B 2B 06 01 04 01 81 FD 59 01 14 04")},
      {"CPS then user notice, in the order given", CertificatePolicies{{with_qualifiers}, {}},
       hex("304e 304c 0604551d2000 3044 3020 06082b06010505070201 1614") + hex_of(cps_uri) +
           hex("3020 06082b06010505070202 3014 300e 0c034f7267 3007 020101 02020080 0c024869")},
      {"user notice then CPS", CertificatePolicies{{{"1.2.3", {UserNotice{std::nullopt, std::string("Hi")}, Cps{"u:"}}}}, {}},
       hex("302a 3028 06022a03 3022 3010 06082b06010505070202 3004 0c024869 300e 06082b06010505070201 1602") +
           hex_of("u:")},
      {"empty user notice", CertificatePolicies{{{"1.2.3", {UserNotice{}}}}, {}},
       hex("3016 3014 06022a03 300e 300c 06082b06010505070202 3000")},
      {"no policies", CertificatePolicies{}, "3000"},
  };
  // Every case must encode; on failure the case name and the error message are printed.
  for (const auto& c : cases) {
    auto der = c.policies.to_der();
    ASSERT_TRUE(der) << c.what << ": " << der.error().message();
    EXPECT_EQ(to_hex(*der), c.hex) << c.what;
  }
}

// Checks that the record list and the encoded list agree: one qualifier-free policy and the same
// single OID in policy_oids.
TEST(CertificatePolicies, ConstructorsFillThePlainOidList) {
  auto policies = CertificatePolicies::acme_super_admin();
  ASSERT_EQ(policies.policies.size(), 1u);
  EXPECT_TRUE(policies.policies[0].qualifiers.empty());
  EXPECT_EQ(policies.policy_oids, std::vector<std::string>{"1.3.6.1.4.1.32473.1.20.4"});
}

// A malformed dotted OID and a NUL inside a CPS URI are refused with different error kinds.
TEST(CertificatePolicies, Refusals) {
  auto der = CertificatePolicies::with_policy("1.3.x").to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Der);

  // The explicit length of 9 keeps the trailing NUL, which a plain C-string constructor would
  // drop.
  der = CertificatePolicies{{{"1.2.3", {Cps{std::string("http://a\0", 9)}}}}, {}}.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::InvalidCertificate);
  // The error text shows the NUL escaped as \0 inside quotes rather than as a raw byte.
  EXPECT_EQ(der.error().text(), "CPS URI contains null byte: \"http://a\\0\"");
}

TEST(PolicyMappings, PairsInOrder) {
  auto der = PolicyMappings{{{"1.2.3", "1.2.4"}, {"1.2.5", "1.2.6"}}}.to_der();
  ASSERT_TRUE(der);
  EXPECT_EQ(to_hex(*der), hex("3014 3008 06022a03 06022a04 3008 06022a05 06022a06"));
  // An empty mapping list still encodes, as an empty SEQUENCE.
  EXPECT_EQ(to_hex(*PolicyMappings{}.to_der()), "3000");

  // Here an unparseable OID fails with Encoding, not with the Der kind CertificatePolicies uses.
  der = PolicyMappings{{{"1.2.3", "x"}}}.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Encoding);
}

// Both fields are context tagged [0] and [1], and an absent optional field leaves its tag out. 128
// needs a leading zero byte so that it stays non-negative: 80 02 00 80.
TEST(PolicyConstraints, ImplicitIntegers) {
  struct Case {
    PolicyConstraints value;
    const char* hex;
  } cases[] = {
      {{0, 1}, "30 06 80 01 00 81 01 01"},
      {{std::nullopt, 0}, "30 03 81 01 00"},
      {{128, std::nullopt}, "30 04 80 02 00 80"},
      {{std::nullopt, std::nullopt}, "30 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.value.to_der()), hex(c.hex)) << c.hex;
}

// 0xffffffff has its top bit set, so a zero byte is prefixed, giving five content bytes.
TEST(InhibitAnyPolicy, Integer) {
  EXPECT_EQ(to_hex(InhibitAnyPolicy{0}.to_der()), "020100");
  EXPECT_EQ(to_hex(InhibitAnyPolicy{128}.to_der()), "02020080");
  EXPECT_EQ(to_hex(InhibitAnyPolicy{0xffffffff}.to_der()), "020500ffffffff");
}

}  // namespace
}  // namespace grelk::core
