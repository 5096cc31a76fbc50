/*
 * Tests the readers on self-signed certificates built with a fixed P-256 test key. Each subject is
 * put together attribute by attribute, so string types and RDN grouping are exactly as chosen.
 * attribute turns dotted OID text, a tag and text into a type and value. subject makes one RDN per
 * attribute or a single multi-valued RDN. certificate can leave out the subject key identifier, so
 * the reader's missing case can be tested.
 */
#include "shell/commands/ca_material.h"

#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"
#include "testing/keys.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;

core::AttributeTypeAndValue attribute(std::string_view oid, std::uint8_t string_tag, std::string_view text) {
  // der::tlv wraps the text under whatever tag is given, so string types the readers reject can be
  // written as well.
  return {der::oid_content(oid).value(), der::tlv(string_tag, as_bytes(text))};
}

// A subject with the given attributes, one RDN each, or all in one RDN.
core::RdnSequence subject(std::vector<core::AttributeTypeAndValue> attributes, bool one_rdn = false) {
  core::RdnSequence name;
  if (one_rdn) {
    name.rdns.push_back({std::move(attributes)});
  } else {
    for (auto& a : attributes) name.rdns.push_back({{std::move(a)}});
  }
  return name;
}

core::Certificate certificate(const core::RdnSequence& name, bool with_key_identifier = true) {
  const core::KeyPair& key = testing::test_key(AlgorithmId::EcdsaP256);
  // subject_name(name) sets the subject under test, so the certificate carries exactly the
  // attributes built above.
  return core::CertificateBuilder::create(core::NameBuilder("unused").build(), key.public_key_der().value(),
                                          AlgorithmId::EcdsaP256)
      .subject_name(name)
      .include_subject_key_identifier(with_key_identifier)
      .build_and_sign(key.algorithm())
      .value();
}

std::string pem_of(const core::Certificate& certificate) { return core::encode_certificate_pem(certificate).value(); }

const std::string_view kOrg = "2.5.4.10";
const std::string_view kCountry = "2.5.4.6";
const std::string_view kCn = "2.5.4.3";

TEST(CaDnComponents, LastUtf8OrPrintableValueOfEachTypeWins) {
  // The expected results are country "US" and organization "Second Org". The BMPString after
  // "Second Org" is skipped and does not clear it.
  auto name = subject({attribute(kCountry, der::tag::kPrintableString, "US"),
                       attribute(kOrg, der::tag::kUtf8String, "First Org"),
                       attribute(kOrg, der::tag::kPrintableString, "Second Org"),
                       attribute(kOrg, der::tag::kBmpString, std::string("\0X", 2)),  // skipped: not read
                       attribute(kCn, der::tag::kUtf8String, "CA")});
  auto components = extract_ca_dn_components(pem_of(certificate(name))).value();
  EXPECT_EQ(components.organization, "Second Org");
  EXPECT_EQ(components.country, "US");

  // Several attributes in one RDN are all visited.
  auto multi = subject({attribute(kOrg, der::tag::kUtf8String, "O1"), attribute(kCountry, der::tag::kUtf8String, "DE")},
                       true);
  components = extract_ca_dn_components(pem_of(certificate(multi))).value();
  EXPECT_EQ(components.organization, "O1");
  EXPECT_EQ(components.country, "DE");

  // A subject holding only a common name leaves both fields empty.
  components = extract_ca_dn_components(pem_of(certificate(subject({attribute(kCn, 0x0c, "only")})))).value();
  EXPECT_FALSE(components.organization || components.country);
}

TEST(CaDnComponents, UnreadableCertificateIsAStateError) {
  // Text that is not PEM fails in read_ca_subject. Its message carries the shell's "State error:
  // Invalid state:" prefix before the parse prefix.
  auto failed = extract_ca_dn_components("not a certificate");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("State error: Invalid state: Failed to parse CA cert: "))
      << failed.error().message();
}

TEST(SubjectKeyIdentifierReader, OctetStringValueOnly) {
  auto with = certificate(subject({attribute(kCn, 0x0c, "CA")}));
  // The expected identifier comes from the certificate's public key info through
  // SubjectKeyIdentifier::from_public_key, the same helper the chain tests use.
  Bytes expected = core::SubjectKeyIdentifier::from_public_key(with.public_key_info_der()).id;
  EXPECT_EQ(extract_ski_from_cert(pem_of(with)), expected);
  EXPECT_EQ(extract_ski_from_cert(pem_of(certificate(subject({attribute(kCn, 0x0c, "CA")}), false))), std::nullopt);
  EXPECT_EQ(extract_ski_from_cert("garbage"), std::nullopt);

  // The same certificate with the identifier's OCTET STRING retagged as a
  // UTF8String inside the extension value (the signature no longer matters
  // to a reader).
  Bytes der = with.der();
  // These are the bytes that open the extension value, followed by the identifier. at[2] is then
  // the tag of the identifier's own OCTET STRING.
  Bytes octet_string = {0x04, 0x16, 0x04, 0x14};
  octet_string.insert(octet_string.end(), expected.begin(), expected.end());
  auto at = std::search(der.begin(), der.end(), octet_string.begin(), octet_string.end());
  ASSERT_NE(at, der.end());
  at[2] = der::tag::kUtf8String;
  std::string retagged = pem::encode("CERTIFICATE", der, pem::LineStyle::kCertificate);
  // The only subjectKeyIdentifier no longer holds an OCTET STRING, so the reader finds nothing.
  // The broken signature is never checked.
  EXPECT_EQ(extract_ski_from_cert(retagged), std::nullopt);
}

TEST(CommonNameReader, FirstUtf8OrPrintableCommonName) {
  // A common name held only as a BMPString yields none.
  auto bmp_only = subject({attribute(kCn, der::tag::kBmpString, std::string("\0C\0A", 4))});
  EXPECT_EQ(extract_cn_from_cert_der(certificate(bmp_only).der()), std::nullopt);
  auto mixed = subject({attribute(kCn, der::tag::kBmpString, std::string("\0C", 2)),
                        attribute(kCn, der::tag::kPrintableString, "Second"), attribute(kCn, 0x0c, "Third")});
  // The leading BMPString is skipped and the first readable name wins over "Third".
  EXPECT_EQ(extract_cn_from_cert_der(certificate(mixed).der()), "Second");
  // DER that does not decode as a certificate yields none.
  EXPECT_EQ(extract_cn_from_cert_der(Bytes{0x30, 0x00}), std::nullopt);
}

TEST(CaSigner, LoadsTheStoredKeyOrSaysWhyNot) {
  const core::KeyPair& key = testing::test_key(AlgorithmId::EcdsaP384);
  StoredCa ca;
  ca.id = "root-1";
  ca.algorithm = AlgorithmId::EcdsaP384;
  // The record has no key yet, so the first refusal is expected.
  auto missing = load_ca_signer(ca);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "State error: Invalid state: CA has no private key");

  ca.private_key_pem = key.private_key_pem().value();
  auto signer = load_ca_signer(ca);
  ASSERT_TRUE(signer.has_value());
  // The signer must carry the stored key, so its public key matches and its signature verifies
  // under the test key.
  EXPECT_EQ(signer->public_key_der().value(), key.public_key_der().value());
  Bytes message = {1, 2, 3};
  EXPECT_TRUE(key.verify(message, signer->sign(message).value()).value());

  // A key of another kind than the record says is refused, not converted.
  ca.algorithm = AlgorithmId::EcdsaP256;
  auto wrong = load_ca_signer(ca);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("State error: Invalid state: Failed to load CA key: "))
      << wrong.error().message();
}

TEST(IssuanceCaId, FirstEightBytesInLowerCaseHex) {
  // Ten bytes give the first eight as sixteen lower-case hex digits, and two bytes are encoded
  // whole.
  EXPECT_EQ(issuance_ca_id(testing::from_hex("0123456789ABCDEF0011")), "0123456789abcdef");
  EXPECT_EQ(issuance_ca_id(testing::from_hex("0A0B")), "0a0b");
}

}  // namespace
}  // namespace grelk::shell
