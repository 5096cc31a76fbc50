/*
 * Exercises the certificate authority: loading a CA from a certificate with a key or a signer, the
 * check of the CA's own validity window, signing a subordinate CA from a request, cross-certifying
 * a foreign CA certificate, and the helpers for common-name extraction and issuing-URL text. Each
 * test builds its CA through the shared fixtures (ca_builder, then sign_ca, then load_ca), issues
 * through it and compares the DER of the result byte for byte. After each refusal the serial
 * counter is read, which shows whether the failure came before a serial was taken or after. The
 * last test also builds certificates straight through OpenSSL to reach shapes the builder cannot
 * write.
 */
#include "core/ca/authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/cert/extensions/key_identifier.h"
#include "core/encoding/hex.h"
#include "testing/ca_fixtures.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using ::testing::HasSubstr;
using ca_test::ca_builder;
using ca_test::extension_of;
using ca_test::load_ca;
using ca_test::make_request;
using ca_test::sign_ca;
using ca_test::signed_by;
using ca_test::spki;
using ca_test::subject_der;
using grelk::testing::from_hex;
using grelk::testing::test_key;
using grelk::testing::to_hex;

// The CA key kind differs from the subject key kind, so a test can tell the issuer's key from the
// subject's in the certificate it gets back.
constexpr AlgorithmId kCaKind = AlgorithmId::EcdsaP256;
constexpr AlgorithmId kSubKind = AlgorithmId::Ed25519;

// Builds an exact UTC instant from civil fields; value() ends the test if the fields are rejected.
UtcDateTime at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
               unsigned second = 0) {
  return UtcDateTime::from_civil({year, month, day, hour, minute, second, 0}).value();
}

// A ten-year window starting now, used wherever the issued validity itself is not under test.
Validity ten_years() { return Validity::days_from_now(3650).value(); }

// A self-signed CA over the P-256 test key; only the name changes between calls, and the key id
// does not depend on it.
CertificateAuthority root_ca(const std::string& name = "Test Root CA") {
  return load_ca(sign_ca(ca_builder(kCaKind, name), kCaKind), kCaKind);
}

// The CA window runs from 2030 to 2031, so a fixed "now" on either side of each bound can be tried
// without depending on the clock.
TEST(CaValidityTest, BothBoundsAreInclusiveToTheSecond) {
  const UtcDateTime from = at(2030, 1, 1);
  const UtcDateTime to = at(2031, 1, 1);
  const CertificateAuthority ca =
      load_ca(sign_ca(ca_builder(kCaKind, "Window CA").validity(Validity{from, to}), kCaKind), kCaKind);
  const std::string not_yet = "Invalid certificate: CA certificate is not yet valid (notBefore is in the future)";
  const std::string expired = "Invalid certificate: CA certificate has expired \u2014 cannot issue certificates";
  struct Case {
    UtcDateTime now;
    // An empty message marks a moment at which the CA may issue.
    std::string message;  // empty: may issue
  };
  // The cases tie each bound to whole seconds. One nanosecond before notBefore is refused,
  // notBefore itself and half a second after it are accepted, notAfter and notAfter plus 999999999
  // ns are still accepted, and notAfter plus one full second is refused as expired.
  const Case cases[] = {
      {UtcDateTime{from.seconds - 1, 999'999'999}, not_yet},
      {from, ""},
      {UtcDateTime{from.seconds, 500'000'000}, ""},
      {to, ""},
      {UtcDateTime{to.seconds, 999'999'999}, ""},  // still the same second
      {UtcDateTime{to.seconds + 1, 0}, expired},
  };
  for (const auto& c : cases) {
    auto result = ca.check_ca_validity_at(c.now);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << display_text(c.now) << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << display_text(c.now);
      EXPECT_EQ(result.error().kind(), Error::Kind::InvalidCertificate);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // A moment before the Unix epoch does not reach the window comparison; it fails while the time
  // is converted, with its own message prefix.
  auto before_1970 = ca.check_ca_validity_at(at(1969, 12, 31, 23, 59, 59));
  ASSERT_FALSE(before_1970);
  EXPECT_THAT(before_1970.error().text(), ::testing::StartsWith("Failed to create current time: "));
}

// The request bytes are garbage, so if the window were checked after decoding, the error would be
// a decoding error instead of the window text below.
TEST(CaValidityTest, IssuingOutsideTheWindowIsRefusedBeforeTheInputIsRead) {
  const CertificateAuthority expired = load_ca(
      sign_ca(ca_builder(kCaKind, "Old CA").validity(Validity{at(2020, 1, 1), at(2021, 1, 1)}), kCaKind), kCaKind);
  const CertificateAuthority future = load_ca(
      sign_ca(ca_builder(kCaKind, "Future CA").validity(Validity{at(2090, 1, 1), at(2091, 1, 1)}), kCaKind), kCaKind);
  const Bytes garbage = from_hex("01020304");
  for (const auto* ca : {&expired, &future}) {
    // A fresh CA is loaded from the certificate on each pass, so each loop starts with a serial
    // counter of 0.
    CertificateAuthority copy = load_ca(ca->certificate(), kCaKind);
    const std::string text = ca == &expired ? "CA certificate has expired \u2014 cannot issue certificates"
                                            : "CA certificate is not yet valid (notBefore is in the future)";
    auto signed_request = copy.sign_subordinate_csr(garbage, ten_years(), 0);
    ASSERT_FALSE(signed_request);
    EXPECT_EQ(signed_request.error().text(), text);
    auto crossed = copy.cross_certify(garbage, ten_years(), 2);
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error().text(), text);
    // Both refusals leave the counter at 0, so the window is checked before a serial is taken.
    EXPECT_EQ(copy.serial_counter(), 0u);
  }
}

TEST(CertificateAuthorityTest, LoadFillsTheFields) {
  const Certificate certificate = sign_ca(ca_builder(kCaKind, "Test Root CA"), kCaKind);
  // Plain load() gives the defaults: Intermediate kind, counter 0, the algorithm passed in, and no
  // CRL or AIA URL.
  auto loaded = CertificateAuthority::load(certificate.der(), test_key(kCaKind).private_key_der().value(), kCaKind);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->kind(), CaKind::Intermediate);
  EXPECT_EQ(loaded->serial_counter(), 0u);
  EXPECT_EQ(loaded->algorithm(), kCaKind);
  EXPECT_EQ(loaded->certificate_der(), certificate.der());
  EXPECT_EQ(loaded->certificate_pem(), encode_certificate_pem(certificate).value());
  EXPECT_EQ(loaded->key_id(), SubjectKeyIdentifier::from_public_key(spki(kCaKind)).id);
  EXPECT_FALSE(loaded->crl_url());
  EXPECT_FALSE(loaded->aia_base_url());

  // The algorithm of a CA loaded with a signer is the signer's.
  auto with_signer = CertificateAuthority::load_with_signer(
      CaKind::Root, certificate.der(), Signer::software(test_key(kSubKind).private_key_der().value(), kSubKind), 7);
  ASSERT_TRUE(with_signer);
  EXPECT_EQ(with_signer->kind(), CaKind::Root);
  EXPECT_EQ(with_signer->serial_counter(), 7u);
  EXPECT_EQ(with_signer->algorithm(), kSubKind);

  // Same key, another name: same key id.
  const CertificateAuthority other = root_ca("Another Name");
  // The key id is derived from the public key alone, so a CA with another subject name but the
  // same test key has the same id.
  EXPECT_EQ(other.key_id(), loaded->key_id());

  // One extra byte after the certificate must make the load fail as a decoding error that names
  // the DER offset, not be ignored.
  Bytes trailing = certificate.der();
  trailing.push_back(0);
  auto broken = CertificateAuthority::load(trailing, test_key(kCaKind).private_key_der().value(), kCaKind);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Error::Kind::Decoding);
  EXPECT_THAT(broken.error().text(), HasSubstr(" at DER byte "));
}

TEST(CertificateAuthorityTest, AWrongKeyLoadsAndFailsItsFirstSignature) {
  const Certificate certificate = sign_ca(ca_builder(kCaKind, "Test Root CA"), kCaKind);
  // A P-256 key declared as RSA-2048 is accepted at load time; the key bytes are not checked
  // against the declared algorithm until something is signed.
  auto ca = CertificateAuthority::load(certificate.der(), test_key(kCaKind).private_key_der().value(),
                                       AlgorithmId::Rsa2048);
  ASSERT_TRUE(ca);
  auto issued = ca->sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), ten_years(), 0);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().kind(), Error::Kind::InvalidKey);
  EXPECT_THAT(issued.error().text(), ::testing::StartsWith("RSA PKCS#8 decode: "));
  // The counter counts the certificate that was started.
  EXPECT_EQ(ca->serial_counter(), 1u);
}

TEST(SubordinateSigningTest, CertificateCarriesTheCaProfile) {
  CertificateAuthority ca = root_ca();
  const Validity validity = ten_years();
  auto issued = ca.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), validity, 0);
  ASSERT_TRUE(issued) << issued.error().message();

  const Certificate& certificate = issued->certificate;
  EXPECT_EQ(to_hex(certificate.issuer_der()), to_hex(ca.certificate().subject_der()));
  EXPECT_EQ(to_hex(certificate.subject_der()), to_hex(subject_der("Sub CA")));
  EXPECT_EQ(to_hex(certificate.public_key_info_der()), to_hex(spki(kSubKind)));
  EXPECT_TRUE(signed_by(certificate, spki(kCaKind)));
  // The CA's P-256 key signs with ECDSA over SHA-256, whatever the subject key kind.
  EXPECT_EQ(X509_get_signature_nid(certificate.native()), NID_ecdsa_with_SHA256);

  std::vector<std::string> oids;
  for (const auto& extension : ca_test::extensions_of(certificate)) oids.push_back(extension.oid);
  // ElementsAre also checks order: basicConstraints, keyUsage, subject key id, authority key id
  // and certificatePolicies, then the issuance-information extension last.
  EXPECT_THAT(oids, ::testing::ElementsAre("2.5.29.19", "2.5.29.15", "2.5.29.14", "2.5.29.35", "2.5.29.32",
                                           "1.3.6.1.4.1.32473.1.2.4"));
  // The path length argument 0 is written into basicConstraints; compare the shorter encoding
  // below, where no limit is given.
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.19")->value), "30060101ff020100");
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.15")->value), "03020186");
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.14")->value),
            "0414" + to_hex(SubjectKeyIdentifier::from_public_key(spki(kSubKind)).id));
  // The authority key identifier is a fixed DER prefix followed by the 20-byte key id of the CA.
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.35")->value), "30168014" + to_hex(ca.key_id()));
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.32")->value),
            to_hex(CertificatePolicies::with_policy("1.3.6.1.4.1.32473.1.1.0").to_der().value()));
  // The issuance information is text, and the test expects its ca_id field to be the first 8 bytes
  // of the CA key id as 16 hex characters.
  const Bytes info = extension_of(certificate, "1.3.6.1.4.1.32473.1.2.4")->value;
  EXPECT_THAT(std::string(as_text(info)),
              HasSubstr("\"ca_id\":\"" + hex::encode(ByteView(ca.key_id()).first(8)) + "\"}"));

  EXPECT_EQ(issued->certificate_der, certificate.der());
  EXPECT_EQ(issued->certificate_pem, encode_certificate_pem(certificate).value());
  EXPECT_EQ(issued->serial_hex, hex::encode(certificate.serial_bytes()));
  EXPECT_EQ(issued->subject_cn, "Sub CA");
  EXPECT_EQ(issued->issuer_cn, "Test Root CA");
  EXPECT_EQ(issued->validity, validity);
  // notBefore is the requested validity to the second, not the moment of signing.
  EXPECT_EQ(certificate.not_before().seconds, validity.not_before.seconds);

  // With std::nullopt no path length goes into basicConstraints; the second issuance also gets a
  // new serial, and the counter reaches 2.
  auto without_limit = ca.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), validity, std::nullopt);
  ASSERT_TRUE(without_limit);
  EXPECT_EQ(to_hex(extension_of(without_limit->certificate, "2.5.29.19")->value), "30030101ff");
  EXPECT_NE(without_limit->serial_hex, issued->serial_hex);
  EXPECT_EQ(ca.serial_counter(), 2u);
}

TEST(SubordinateSigningTest, AuthorityKeyIdentifierIsTheCaCertificatesOwn) {
  // A CA certificate published with an identifier of another rule.
  CertificateAuthority published =
      load_ca(sign_ca(ca_builder(kCaKind, "Published CA").subject_key_identifier(from_hex("01020304")), kCaKind),
              kCaKind);
  auto issued = published.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), ten_years(), 0);
  ASSERT_TRUE(issued);
  // The authority key identifier copies the identifier the CA certificate publishes, so chain
  // builders that match the two find the issuer.
  EXPECT_EQ(to_hex(extension_of(issued->certificate, "2.5.29.35")->value), "3006800401020304");
  // The CA id of the issuance information stays the computed key id.
  EXPECT_THAT(std::string(as_text(extension_of(issued->certificate, "1.3.6.1.4.1.32473.1.2.4")->value)),
              HasSubstr(hex::encode(ByteView(published.key_id()).first(8))));

  // Without a subjectKeyIdentifier, the computed key id.
  CertificateAuthority bare =
      load_ca(sign_ca(ca_builder(kCaKind, "Bare CA").include_subject_key_identifier(false), kCaKind), kCaKind);
  // When the CA certificate has no subjectKeyIdentifier, the authority key identifier falls back
  // to the key id computed from the public key.
  auto from_bare = bare.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), ten_years(), 0);
  ASSERT_TRUE(from_bare);
  EXPECT_EQ(to_hex(extension_of(from_bare->certificate, "2.5.29.35")->value), "30168014" + to_hex(bare.key_id()));
}

// A Name made elsewhere: CN first, an attribute the record does not hold and
// two attributes in one RDN.
RdnSequence foreign_name(const std::string& common_name) {
  // Each push_back adds one RDN; the organization RDN then gets a second attribute, which makes it
  // multi-valued.
  RdnSequence name;
  name.rdns.push_back(make_rdn(name_oid::kCommonName, common_name).value());
  name.rdns.push_back(make_rdn(name_oid::kOrganization, "Elsewhere").value());
  name.rdns.back().attributes.push_back(
      {der::oid_content("2.5.4.97").value(), der::tlv(der::tag::kUtf8String, as_bytes("VATDE-1"))});
  name.rdns.push_back(make_rdn(name_oid::kCountry, "FR").value());
  return name;
}

TEST(SubordinateSigningTest, IssuerIsTheCaSubjectByteForByte) {
  const RdnSequence name = foreign_name("Foreign Style CA");
  // subject_name replaces the "ignored" name the builder was created with.
  CertificateAuthority ca = load_ca(sign_ca(ca_builder(kCaKind, "ignored").subject_name(name), kCaKind), kCaKind);
  auto issued = ca.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), ten_years(), 0);
  ASSERT_TRUE(issued) << issued.error().message();
  // The issuer is the CA subject's DER copied as is, so the CN-first order, the multi-valued RDN
  // and the attribute the record type does not hold all survive.
  EXPECT_EQ(to_hex(issued->certificate.issuer_der()), to_hex(name.to_der()));
  // issuer_cn is still found even though the CN is not in the usual position.
  EXPECT_EQ(issued->issuer_cn, "Foreign Style CA");
}

TEST(SubordinateSigningTest, RefusedRequests) {
  CertificateAuthority ca = root_ca();
  // The signature sits at the end of the request, so flipping a bit near the end breaks only the
  // signature.
  Bytes flipped = make_request(kSubKind, subject_der("Sub CA"));
  flipped[flipped.size() - 5] ^= 0x01;  // inside the signature
  Bytes trailing = make_request(kSubKind, subject_der("Sub CA"));
  trailing.push_back(0);
  RdnSequence no_common_name;
  no_common_name.rdns.push_back(make_rdn(name_oid::kOrganization, "Only O").value());

  struct Case {
    std::string name;
    Bytes request;
    Error::Kind kind;
    // An empty text accepts any message, which is for cases where only the error kind is fixed.
    std::string text;  // empty: any
  };
  // A request without a CN is refused as an invalid certificate, not as an invalid CSR: the
  // request parses and verifies, but the subject cannot name a CA.
  const Case cases[] = {
      {"flipped signature", flipped, Error::Kind::InvalidCsr, "CSR signature verification failed"},
      {"trailing byte", trailing, Error::Kind::InvalidCsr, ""},
      {"no common name", make_request(kSubKind, no_common_name.to_der()), Error::Kind::InvalidCertificate,
       "No CN in subject"},
      {"empty subject", make_request(kSubKind, RdnSequence{}.to_der()), Error::Kind::InvalidCertificate,
       "No CN in subject"},
      {"a certificate", ca.certificate_der(), Error::Kind::InvalidCsr, ""},
  };
  for (const auto& c : cases) {
    auto result = ca.sign_subordinate_csr(c.request, ten_years(), 0);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text) << c.name;
    }
  }
  // Every refusal above happens before a serial is taken, so the counter stays at 0.
  EXPECT_EQ(ca.serial_counter(), 0u);
}

TEST(SubordinateSigningTest, RequestedExtensionsDoNotReachTheCertificate) {
  // extensionRequest (1.2.840.113549.1.9.14) asking for a subjectAltName.
  const Bytes san = der::sequence({der::oid_literal("2.5.29.17"),
                                   der::octet_string(der::sequence({der::tlv(0x82, as_bytes("evil.example"))}))});
  const Bytes attribute = der::sequence({der::oid_literal("1.2.840.113549.1.9.14"),
                                         der::constructed(der::tag::kSet, {der::sequence({san})})});
  // Tag 0xa0 is the context-specific [0] field that holds a request's attributes.
  const Bytes attributes = der::constructed(0xa0, {attribute});
  CertificateAuthority ca = root_ca();
  auto issued = ca.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA"), attributes), ten_years(), 0);
  ASSERT_TRUE(issued) << issued.error().message();
  // The extension the request asks for is signed over but not copied; the certificate's extensions
  // come from the CA profile alone.
  EXPECT_FALSE(extension_of(issued->certificate, "2.5.29.17"));
}

TEST(SubordinateSigningTest, IssuingUrls) {
  // The double space in the CA name shows that each space becomes its own hyphen in the
  // certificate file name.
  CertificateAuthority ca = root_ca("My  Root CA");
  ca.set_aia_base_url("http://ca.example///");
  ca.set_crl_url("http://ca.example/root.crl");
  auto issued = ca.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), ten_years(), 0);
  ASSERT_TRUE(issued) << issued.error().message();
  // From the trimmed base, OCSP is base + "/ocsp" and the issuer certificate is base + "/" + the
  // hyphenated CA name + ".crt", here My--Root-CA.crt.
  const Bytes expected_aia =
      AuthorityInfoAccess{{"http://ca.example/ocsp"}, {"http://ca.example/My--Root-CA.crt"}}.to_der().value();
  EXPECT_EQ(to_hex(extension_of(issued->certificate, "1.3.6.1.5.5.7.1.1")->value), to_hex(expected_aia));
  EXPECT_EQ(to_hex(extension_of(issued->certificate, "2.5.29.31")->value),
            to_hex(CrlDistributionPoints::with_url("http://ca.example/root.crl").to_der().value()));
}

TEST(SubordinateSigningTest, CaWithOnlyAnIa5CommonNameFailsAfterSigning) {
  RdnSequence ia5_name;
  // A CN written as an IA5String, a string type extract_cn does not accept.
  ia5_name.rdns.push_back({{{der::oid_content(name_oid::kCommonName).value(),
                             der::tlv(der::tag::kIa5String, as_bytes("IA5 CA"))}}});
  CertificateAuthority ca = load_ca(sign_ca(ca_builder(kCaKind, "x").subject_name(ia5_name), kCaKind), kCaKind);
  ca.set_aia_base_url("http://ca.example");
  auto issued = ca.sign_subordinate_csr(make_request(kSubKind, subject_der("Sub CA")), ten_years(), 0);
  ASSERT_FALSE(issued);
  // The certificate is issued and signed, yet the call fails afterwards because no readable CN can
  // be taken from the CA's subject.
  EXPECT_EQ(issued.error().message(), "Invalid certificate: No CN found");
  // The serial was used by the certificate that was signed, so the counter is 1 even though
  // nothing was returned.
  EXPECT_EQ(ca.serial_counter(), 1u);
}

TEST(ExtractCnTest, FirstReadableCommonName) {
  // Builds one attribute from an OID, a DER string tag and its text.
  auto attribute = [](std::string_view oid, std::uint8_t tag, std::string_view text) {
    return AttributeTypeAndValue{der::oid_content(oid).value(), der::tlv(tag, as_bytes(text))};
  };
  struct Case {
    std::string name;
    std::vector<std::vector<AttributeTypeAndValue>> rdns;
    // An empty expected value means the name must be refused with "No CN found".
    std::string expected;  // empty: "No CN found"
  };
  // The cases show the rule: the first CN in a PrintableString or UTF8String wins; IA5String CNs
  // are skipped and the search goes on; a PrintableString containing '@', a character outside that
  // type's character set, is refused; and no CN at all is refused.
  const Case cases[] = {
      {"two common names",
       {{attribute(name_oid::kCommonName, der::tag::kPrintableString, "First")},
        {attribute(name_oid::kCommonName, der::tag::kPrintableString, "Second")}},
       "First"},
      {"UTF8String", {{attribute(name_oid::kCommonName, der::tag::kUtf8String, "Z\xc3\xbcrich CA")}}, "Z\xc3\xbcrich CA"},
      {"IA5String only", {{attribute(name_oid::kCommonName, der::tag::kIa5String, "ia5")}}, ""},
      {"IA5String skipped",
       {{attribute(name_oid::kOrganization, der::tag::kPrintableString, "O"),
         attribute(name_oid::kCommonName, der::tag::kIa5String, "ia5")},
        {attribute(name_oid::kCommonName, der::tag::kUtf8String, "later")}},
       "later"},
      {"PrintableString with '@'", {{attribute(name_oid::kCommonName, der::tag::kPrintableString, "a@b")}}, ""},
      {"no common name", {{attribute(name_oid::kOrganization, der::tag::kPrintableString, "O")}}, ""},
  };
  for (const auto& c : cases) {
    RdnSequence name;
    // Each inner vector becomes one RDN, so a case can put several attributes into one RDN.
    for (const auto& rdn : c.rdns) name.rdns.push_back({rdn});
    auto result = extract_cn(name);
    if (c.expected.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), "Invalid certificate: No CN found") << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(IssuingUrlTextTest, TrailingSlashesAndSpaces) {
  // Only trailing slashes go; a string of slashes alone trims to empty.
  EXPECT_EQ(trim_trailing_slashes("http://a.example///"), "http://a.example");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("http://a.example"), "http://a.example");
  EXPECT_EQ(spaces_to_hyphens("Three Word Name"), "Three-Word-Name");
  // Each space is replaced on its own, including leading and repeated ones.
  EXPECT_EQ(spaces_to_hyphens(" two  spaces"), "-two--spaces");
}

TEST(CrossCertificationTest, KeepsTheForeignSubjectAndKey) {
  const RdnSequence name = foreign_name("Foreign CA");
  // Expired, signed by some other key: none of it matters.
  const Certificate foreign = sign_ca(CertificateBuilder::create(NameBuilder("x").build(), spki(AlgorithmId::EcdsaP384),
                                                                 AlgorithmId::EcdsaP384)
                                          .basic_constraints(true, std::nullopt)
                                          .subject_name(name)
                                          .subject_key_identifier(from_hex("aabbccdd"))
                                          .validity(Validity{at(2001, 1, 1), at(2002, 1, 1)}),
                                      AlgorithmId::Ed25519);
  CertificateAuthority ca = root_ca();
  const Validity validity = ten_years();
  auto crossed = ca.cross_certify(foreign.der(), validity, 2);
  ASSERT_TRUE(crossed) << crossed.error().message();
  const Certificate& certificate = crossed->issued.certificate;
  // Subject, public key and the published subject key identifier aabbccdd are copied unchanged
  // from the foreign certificate.
  EXPECT_EQ(to_hex(certificate.subject_der()), to_hex(name.to_der()));
  EXPECT_EQ(to_hex(certificate.public_key_info_der()), to_hex(spki(AlgorithmId::EcdsaP384)));
  EXPECT_EQ(to_hex(certificate.issuer_der()), to_hex(ca.certificate().subject_der()));
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.14")->value), "0404aabbccdd");
  // The path length is the argument 2; the foreign certificate itself has no limit.
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.19")->value), "30060101ff020102");
  EXPECT_EQ(to_hex(extension_of(certificate, "2.5.29.35")->value), "30168014" + to_hex(ca.key_id()));
  // The signature algorithm follows our CA's P-256 key, not the foreign certificate's key.
  EXPECT_EQ(X509_get_signature_nid(certificate.native()), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(signed_by(certificate, spki(kCaKind)));
  EXPECT_EQ(crossed->issued.subject_cn, "Foreign CA");
  EXPECT_EQ(crossed->issued.issuer_cn, "Test Root CA");
  // One serial was used for the one cross-certificate.
  EXPECT_EQ(ca.serial_counter(), 1u);

  // Without a published identifier, the computed one.
  const Certificate plain = sign_ca(ca_builder(AlgorithmId::Rsa2048, "Plain RSA CA").include_subject_key_identifier(false),
                                    AlgorithmId::Rsa2048);
  auto from_plain = ca.cross_certify(plain.der(), validity, std::nullopt);
  ASSERT_TRUE(from_plain) << from_plain.error().message();
  EXPECT_EQ(to_hex(extension_of(from_plain->issued.certificate, "2.5.29.14")->value),
            "0414" + to_hex(SubjectKeyIdentifier::from_public_key(spki(AlgorithmId::Rsa2048)).id));
  EXPECT_EQ(to_hex(extension_of(from_plain->issued.certificate, "2.5.29.19")->value), "30030101ff");
}

TEST(CrossCertificationTest, RefusedForeignCertificates) {
  CertificateAuthority ca = root_ca();
  RdnSequence no_common_name;
  no_common_name.rdns.push_back(make_rdn(name_oid::kOrganization, "O").value());
  no_common_name.rdns.push_back(make_rdn(name_oid::kCountry, "DE").value());
  Bytes trailing = ca.certificate_der();
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes der;
    Error::Kind kind;
    std::string text;  // empty: any
  };
  // An Ed25519 subject key is refused by OID in cross-certification, while a request is refused as
  // undecodable certificate DER, not as the wrong structure.
  const Case cases[] = {
      {"Ed25519 key", sign_ca(ca_builder(AlgorithmId::Ed25519, "Ed CA"), AlgorithmId::Ed25519).der(),
       Error::Kind::UnsupportedAlgorithm, "Unknown SPKI algorithm OID: 1.3.101.112"},
      {"a request", make_request(kSubKind, subject_der("Sub CA")), Error::Kind::Decoding, ""},
      {"trailing byte", trailing, Error::Kind::Decoding, ""},
      {"no common name", sign_ca(ca_builder(kCaKind, "x").subject_name(no_common_name), kCaKind).der(),
       Error::Kind::InvalidCertificate, "No CN in subject"},
  };
  for (const auto& c : cases) {
    auto result = ca.cross_certify(c.der, ten_years(), 2);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text(), c.text) << c.name;
    }
  }
  // All refusals come before a serial is taken.
  EXPECT_EQ(ca.serial_counter(), 0u);
}

// A certificate as OpenSSL makes one (our builder writes version 3 only):
// a single common name each for subject and issuer, of the ASN.1 string
// type given, the subject key of `kind`, signed with the key of `signer`,
// and the extensions given as OpenSSL's configuration texts.
struct OpensslCertificate {
  long version = X509_VERSION_1;
  std::string subject = "Old Root";
  std::string issuer = "Old Root";
  int issuer_string_type = V_ASN1_PRINTABLESTRING;
  AlgorithmId kind = AlgorithmId::EcdsaP256;
  AlgorithmId signer = AlgorithmId::EcdsaP256;
  // Each pair is an OpenSSL NID and its configuration text, for example "critical,CA:TRUE".
  std::vector<std::pair<int, std::string>> extensions = {};
};

Bytes openssl_certificate(const OpensslCertificate& made) {
  // The owning wrapper frees the X509 when the function returns.
  ossl::X509Cert certificate(X509_new());
  // The name is built with only a CN; the string type chosen for the issuer lets a test re-encode
  // the issuer name.
  auto name = [](const std::string& common_name, int type) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", type, reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
    return name;
  };
  X509_NAME* subject = name(made.subject, V_ASN1_PRINTABLESTRING);
  X509_NAME* issuer = name(made.issuer, made.issuer_string_type);
  const Bytes public_key = spki(made.kind);
  // d2i_ moves the cursor past what it reads, so the cursor is set again to the private key below
  // before its own decode.
  const unsigned char* cursor = public_key.data();
  ossl::Pkey subject_key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(public_key.size())));
  const SecretBytes private_key = test_key(made.signer).private_key_der().value();
  cursor = private_key.data();
  ossl::Pkey signing_key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(private_key.size())));
  // OpenSSL version values start at 0, so X509_VERSION_1 is 0 and X509_VERSION_3 is 2.
  EXPECT_TRUE(X509_set_version(certificate.get(), made.version));
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
  X509_set_subject_name(certificate.get(), subject);
  X509_set_issuer_name(certificate.get(), issuer);
  // X509_set_subject_name and X509_set_issuer_name store copies, so the names built above are
  // still ours to free.
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  // notBefore is the moment of building and notAfter 86400 seconds (one day) later, so the
  // certificate is valid while the test runs.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), subject_key.get());
  for (const auto& [nid, value] : made.extensions) {
    // A null context is enough because the configuration texts used here refer to no other
    // certificate.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
    EXPECT_NE(extension, nullptr) << value;
    X509_add_ext(certificate.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  EXPECT_GT(X509_sign(certificate.get(), signing_key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate.get(), &der);
  // i2d_X509 returns a negative size on failure; clamping to 0 then gives an empty result instead
  // of an invalid range.
  Bytes bytes(der, der + std::max(size, 0));
  OPENSSL_free(der);
  return bytes;
}

// Our signature makes the foreign key a CA, so only a certificate whose key
// may sign certificates already is taken: a version 3 one that says it is a
// CA and whose keyUsage, when it has one, allows it; a version 1 (or 2) one
// only when it is a self-signed root. Everything else is refused before
// the counter moves, with a reason that reads after the certificate's name.
TEST(CrossCertificationTest, OnlyACertificateWhoseKeyMaySignCertificatesBecomesACa) {
  const std::string no_constraints =
      "is a version 3 certificate without basicConstraints, which may not sign certificates";
  const std::string ca_false = "is not a CA certificate (basicConstraints cA is false)";
  const std::string no_key_cert_sign = "has a keyUsage that does not allow signing certificates (no keyCertSign)";
  const std::string not_self_signed =
      "is a version 1 certificate that is not self-signed, which may not sign certificates";
  NameConstraints partner;
  partner.permitted_dns = {".partner.example"};
  // A server's key of a kind a CA may have.
  constexpr AlgorithmId kServerKind = AlgorithmId::EcdsaP384;
  const Certificate self_signed_server =
      sign_ca(CertificateBuilder::create(NameBuilder("server.example").build(), spki(kServerKind), kServerKind)
                  .key_usage(KeyUsage{KeyUsage::kDigitalSignature})
                  .extended_key_usage(ExtendedKeyUsage::tls_server()),
              kServerKind);
  struct Case {
    std::string name;
    Bytes der;
    std::string refusal;  // empty: taken
    // The version, path length and name-constraints flag expected in the foreign CA record when
    // the certificate is taken.
    ForeignCa foreign = {};
  };
  // The cases are accepted version 3 CAs (with or without keyUsage), version 3 refusals for a
  // missing or false basicConstraints, keyUsage without keyCertSign or a duplicated extension, and
  // version 1 and 2 roots accepted only when self-issued, self-signed and free of extensions.
  const Case cases[] = {
      {"CA", sign_ca(ca_builder(kCaKind, "Foreign CA"), kCaKind).der(), "", {3, std::nullopt, false}},
      {"CA of path length 0 limited to names",
       sign_ca(ca_builder(kCaKind, "Partner CA").basic_constraints(true, 0).name_constraints(partner), kCaKind).der(),
       "", {3, 0, true}},
      {"CA without keyUsage", openssl_certificate({X509_VERSION_3, "Bare CA", "Bare CA", V_ASN1_PRINTABLESTRING,
                                                   kCaKind, kCaKind, {{NID_basic_constraints, "critical,CA:TRUE"}}}),
       "", {3, std::nullopt, false}},
      {"CA without keyCertSign",
       sign_ca(ca_builder(kCaKind, "CRL Signer").key_usage(KeyUsage{KeyUsage::kCrlSign}), kCaKind).der(),
       no_key_cert_sign},
      {"CA:FALSE", sign_ca(ca_builder(kCaKind, "Leaf").basic_constraints(false, std::nullopt), kCaKind).der(),
       ca_false},
      {"version 3 without basicConstraints, self-signed", self_signed_server.der(), no_constraints},
      {"version 3 without basicConstraints, issued",
       openssl_certificate({X509_VERSION_3, "server.example", "Foreign CA", V_ASN1_PRINTABLESTRING, kServerKind, kCaKind,
                            {{NID_key_usage, "critical,digitalSignature"}}}),
       no_constraints},
      {"basicConstraints twice",
       openssl_certificate({X509_VERSION_3, "Twice", "Twice", V_ASN1_PRINTABLESTRING, kCaKind, kCaKind,
                            {{NID_basic_constraints, "CA:TRUE"}, {NID_basic_constraints, "CA:TRUE"}}}),
       "has a basicConstraints extension that cannot be read"},
      {"version 1 root", openssl_certificate({}), "", {1, std::nullopt, false}},
      {"version 2 root", openssl_certificate({.version = X509_VERSION_2}), "", {2, std::nullopt, false}},
      // Names compared as verifiers compare them: the string type does not matter.
      {"version 1 root, issuer name re-encoded", openssl_certificate({.issuer_string_type = V_ASN1_UTF8STRING}), "",
       {1, std::nullopt, false}},
      {"version 1 issued by another CA", openssl_certificate({.issuer = "Foreign CA", .signer = kCaKind}),
       not_self_signed},
      {"version 1 named as a root, signed by another key",
       openssl_certificate({.kind = AlgorithmId::EcdsaP384, .signer = kCaKind}), not_self_signed},
      {"version 1 with extensions", openssl_certificate({.extensions = {{NID_basic_constraints, "CA:TRUE"}}}),
       "is a version 1 certificate that carries extensions"},
  };
  CertificateAuthority ca = root_ca();
  // One CA serves all cases; the counter is read before each call, so a taken certificate does not
  // spoil the check of the next refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t counter = ca.serial_counter();
    auto result = ca.cross_certify(c.der, ten_years(), 2);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->foreign.version, c.foreign.version);
      EXPECT_EQ(result->foreign.path_length, c.foreign.path_length);
      EXPECT_EQ(result->foreign.name_constraints, c.foreign.name_constraints);
      // What the foreign certificate says of itself is not carried over.
      EXPECT_EQ(to_hex(extension_of(result->issued.certificate, "2.5.29.19")->value), "30060101ff020102");
      EXPECT_FALSE(extension_of(result->issued.certificate, "2.5.29.30"));
      continue;
    }
    if (result) {
      ADD_FAILURE() << "cross-certified";
      continue;
    }
    EXPECT_EQ(result.error().kind(), Error::Kind::PolicyViolation) << result.error().message();
    EXPECT_EQ(result.error().text(), c.refusal);
    // A refusal takes no serial and leaves nothing on OpenSSL's error queue that a later call
    // could pick up as its own error.
    EXPECT_EQ(ca.serial_counter(), counter);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace grelk::core
