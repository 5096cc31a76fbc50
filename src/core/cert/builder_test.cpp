/*
 * These tests cover CertificateBuilder and the certificate coding functions. They check defaults,
 * extension order, criticality and DER values, validity and key checks, serial encoding, the
 * signature algorithm, issuer and subject names, signing through a Signer, PEM and DER round
 * trips, and reading a serial from a certificate's first bytes. Most tests start from builder_for.
 * They either call build_and_sign for a whole certificate or build_extensions for the extension
 * list alone. Signed certificates are inspected through OpenSSL by extensions_of and
 * signature_verifies, so the builder's output is checked by a second parser.
 */
#include "core/cert/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "core/ca/signer.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/ossl.h"
#include "testing/keys.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using grelk::testing::from_hex;
using grelk::testing::test_key;
using grelk::testing::to_hex;

// Returns the DER SubjectPublicKeyInfo of the shared test key of this kind; value() assumes the
// export succeeds.
Bytes spki(AlgorithmId kind) { return test_key(kind).public_key_der().value(); }

// Makes a builder whose subject is just the given common name, with that SPKI and key kind; every
// other setting is left at its default.
CertificateBuilder builder_for(AlgorithmId kind, std::string common_name = "Test Subject") {
  return CertificateBuilder::create(NameBuilder(common_name).build(), spki(kind), kind);
}

// One extension as OpenSSL decoded it: a dotted OID, the critical flag, and the hex of the
// extnValue octets without the OCTET STRING wrapper OpenSSL strips.
struct ExtensionSeen {
  std::string oid;
  bool critical;
  std::string value_hex;
};

// Walks the certificate's extensions in their encoded order, so tests can check both the order and
// the exact bytes the builder wrote.
std::vector<ExtensionSeen> extensions_of(const Certificate& certificate) {
  std::vector<ExtensionSeen> seen;
  const X509* x509 = certificate.native();
  for (int i = 0; i < X509_get_ext_count(x509); ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509, i);
    char oid[80];
    // The last argument 1 asks for numeric dotted form, so private OIDs print as numbers rather
    // than names; the 80-byte buffer bounds the text.
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    seen.push_back({oid, X509_EXTENSION_get_critical(extension) == 1,
                    to_hex(ByteView(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data))))});
  }
  return seen;
}

// Keeps only the OIDs of a built list, in order, for ElementsAre comparisons.
std::vector<std::string> oids_of(const std::vector<CertificateExtension>& list) {
  std::vector<std::string> oids;
  for (const auto& extension : list) oids.push_back(extension.oid);
  return oids;
}

// Parses the key's DER SPKI with d2i_PUBKEY and checks the certificate signature against it; a
// failed parse yields a null Pkey and so false.
bool signature_verifies(const Certificate& certificate, const KeyPair& key) {
  const Bytes public_key = key.public_key_der().value();
  const unsigned char* cursor = public_key.data();
  ossl::Pkey pkey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(public_key.size())));
  // X509_verify takes a non-const X509 pointer, hence the cast; only a result of exactly 1 counts
  // as verified.
  return pkey && X509_verify(const_cast<X509*>(certificate.native()), pkey.get()) == 1;
}

TEST(CertificateBuilderTest, DefaultsGiveSelfIssuedVersion3WithTwoKeyIdentifiers) {
  const auto before = std::chrono::system_clock::now();
  auto certificate = builder_for(AlgorithmId::Ed25519).build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(certificate) << certificate.error().message();

  EXPECT_EQ(X509_get_version(certificate->native()), 2);
  EXPECT_EQ(to_hex(certificate->issuer_der()), to_hex(certificate->subject_der()));
  // The expected notBefore is five minutes before the call, and the NEAR tolerance of 2 seconds
  // absorbs the time the build takes.
  const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 300;
  EXPECT_NEAR(static_cast<double>(certificate->not_before().seconds), static_cast<double>(start), 2);
  const CivilDateTime from = certificate->not_before().civil();
  const CivilDateTime to = certificate->not_after().civil();
  // Default validity ends one calendar year after it starts, at the same second.
  EXPECT_EQ(to.year, from.year + 1);
  EXPECT_EQ(to.second, from.second);

  const ByteView serial = certificate->serial_bytes();
  ASSERT_FALSE(serial.empty());
  // A serial is at most 20 octets, and a clear top bit on the first byte keeps the INTEGER
  // positive.
  EXPECT_LE(serial.size(), 20u);
  EXPECT_EQ(serial[0] & 0x80, 0);

  const auto extensions = extensions_of(*certificate);
  ASSERT_EQ(extensions.size(), 2u);
  EXPECT_EQ(extensions[0].oid, "2.5.29.14");
  EXPECT_EQ(extensions[1].oid, "2.5.29.35");
  EXPECT_FALSE(extensions[0].critical);
  EXPECT_FALSE(extensions[1].critical);
  // The identifier is derived from the SPKI, and the self-issued certificate's authority
  // identifier carries the same value.
  const Bytes key_id = SubjectKeyIdentifier::from_public_key(spki(AlgorithmId::Ed25519)).id;
  // 04 14 is an OCTET STRING of 20 bytes holding the key identifier.
  EXPECT_EQ(extensions[0].value_hex, "0414" + to_hex(key_id));
  // 30 16 is a SEQUENCE of 22 bytes; inside it, 80 14 is the [0] keyIdentifier of 20 bytes.
  EXPECT_EQ(extensions[1].value_hex, "30168014" + to_hex(key_id));
  EXPECT_TRUE(signature_verifies(*certificate, test_key(AlgorithmId::Ed25519)));
}

TEST(CertificateBuilderTest, NoExtensionsLeavesTheFieldOutAndStaysVersion3) {
  auto certificate = builder_for(AlgorithmId::EcdsaP256)
                         .include_subject_key_identifier(false)
                         .include_authority_key_identifier(false)
                         .build_and_sign(test_key(AlgorithmId::EcdsaP256).algorithm());
  ASSERT_TRUE(certificate) << certificate.error().message();
  EXPECT_EQ(X509_get_version(certificate->native()), 2);
  EXPECT_EQ(X509_get_ext_count(certificate->native()), 0);
  // TBSCertificate ends with the SubjectPublicKeyInfo: no [3] at all.
  const auto outer = der::parse_single(certificate->der()).value();
  auto tbs = der::Reader::inside(der::Reader::inside(outer).next().value());
  der::Element last;
  while (!tbs.at_end()) last = tbs.next().value();
  EXPECT_EQ(to_hex(last.whole), to_hex(spki(AlgorithmId::EcdsaP256)));
}

TEST(CertificateBuilderTest, BasicConstraintsValueAndCriticality) {
  struct Case {
    bool ca;
    std::optional<std::uint8_t> path_length;
    std::string value_hex;
    bool critical;
  };
  // Worked value: path length 200 encodes as 02 02 00 c8, since 0xc8 has its top bit set and needs
  // a leading zero. A false cA is the default and is left out, so ca=false gives just the path
  // length or an empty SEQUENCE. Only ca=true makes the extension critical.
  const Case cases[] = {
      {true, 0, "30060101ff020100", true},
      {true, std::nullopt, "30030101ff", true},
      {false, std::nullopt, "3000", false},
      {true, 200, "30070101ff020200c8", true},
      {false, 3, "3003020103", false},
  };
  for (const auto& c : cases) {
    auto list = builder_for(AlgorithmId::Ed25519)
                    .basic_constraints(c.ca, c.path_length)
                    .build_extensions(spki(AlgorithmId::Ed25519));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->front().oid, "2.5.29.19");
    EXPECT_EQ(to_hex(list->front().value), c.value_hex);
    EXPECT_EQ(list->front().critical, c.critical) << c.value_hex;
  }
}

TEST(CertificateBuilderTest, ExtensionOrderIsFixedWhateverTheSetterOrder) {
  SubjectAltName san;
  san.dns_names = {"example.com"};
  // The setters are called roughly in reverse of the expected order, to show the builder sorts
  // extensions itself.
  auto list = builder_for(AlgorithmId::Ed25519)
                  .issuance_info(GrelkIssuanceInfo::create("0a1b2c3d4e5f6071"))
                  .subject_alt_name(san)
                  .authority_key_identifier(from_hex("01020304"))
                  .extended_key_usage(ExtendedKeyUsage::tls_server())
                  .key_usage(KeyUsage{KeyUsage::kDigitalSignature})
                  .basic_constraints(false, std::nullopt)
                  .build_extensions(spki(AlgorithmId::Ed25519));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(oids_of(*list), ::testing::ElementsAre("2.5.29.19", "2.5.29.15", "2.5.29.37", "2.5.29.14", "2.5.29.35",
                                                     "2.5.29.17", "1.3.6.1.4.1.32473.1.2.4"));
  // Entry 1 is key usage, which comes out critical.
  EXPECT_TRUE((*list)[1].critical);
  // The explicit authority identifier is used as given: SEQUENCE of 6, then [0] of 4 bytes.
  EXPECT_EQ(to_hex((*list)[4].value), "3006800401020304");
}

TEST(CertificateBuilderTest, ExtendedKeyUsageIsCriticalOnlyForATimeStampingUnit) {
  struct Case {
    ExtendedKeyUsage usage;
    bool critical;
  } cases[] = {
      {ExtendedKeyUsage::time_stamping(), true},
      {ExtendedKeyUsage::tls_server(), false},
      {ExtendedKeyUsage{{std::string(ExtendedKeyUsage::kTimeStamping), std::string(ExtendedKeyUsage::kServerAuth)}},
       false},
  };
  for (const auto& c : cases) {
    auto list = builder_for(AlgorithmId::Ed25519).extended_key_usage(c.usage).build_extensions(spki(AlgorithmId::Ed25519));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->front().oid, "2.5.29.37");
    EXPECT_EQ(list->front().critical, c.critical) << c.usage.purposes.size();
  }
}

TEST(CertificateBuilderTest, EveryExtensionInTableOrderWithItsCriticality) {
  CertificatePolicies policies = CertificatePolicies::with_policy("1.3.6.1.4.1.32473.1.1.0");
  NameConstraints constraints;
  constraints.permitted_dns = {"example.com"};
  // Each optional setter is called once, in reverse of the table order, so the list holds every
  // extension the builder knows, 24 of them.
  auto list = builder_for(AlgorithmId::Ed25519)
                  .smime_capabilities(SmimeCapabilities{})
                  .qc_statements(QcStatements{{{"0.4.0.1862.1.1", std::nullopt}}})
                  .cms_content_constraints(CmsContentConstraints{{{"1.2.840.113549.1.9.16.1.4", true}}})
                  .sct_list(SctList{})
                  .policy_constraints(PolicyConstraints{0, std::nullopt})
                  .name_constraints(constraints)
                  .policy_mappings(PolicyMappings{{{"1.2.3.4", "1.2.3.5"}}})
                  .inhibit_any_policy(InhibitAnyPolicy{0})
                  .tls_feature(TlsFeature{{TlsFeature::kStatusRequest}})
                  .ocsp_no_check(true)
                  .no_rev_avail(true)
                  .issuance_info(GrelkIssuanceInfo::create("00"))
                  .certificate_policies(policies)
                  .subject_information_access(SubjectInformationAccess{{"http://repo.example"}, {}})
                  .authority_info_access(AuthorityInfoAccess{{"http://ocsp.example"}, {}})
                  .freshest_crl(CrlDistributionPoints::with_url("http://delta.example"))
                  .crl_distribution_points(CrlDistributionPoints::with_url("http://crl.example"))
                  .issuer_alt_name(SubjectAltName{{"ca.example"}, {}, {}, {}, {}, {}})
                  .subject_alt_name(SubjectAltName{{"a.example"}, {}, {}, {}, {}, {}})
                  .extended_key_usage(ExtendedKeyUsage::tls_client())
                  .key_usage(KeyUsage{KeyUsage::kDigitalSignature})
                  .basic_constraints(true, 1)
                  .build_extensions(spki(AlgorithmId::Ed25519));
  ASSERT_TRUE(list) << list.error().message();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"2.5.29.19", true},           {"2.5.29.15", true},
      {"2.5.29.37", false},          {"2.5.29.14", false},
      {"2.5.29.35", false},          {"2.5.29.17", false},
      {"2.5.29.18", false},          {"2.5.29.31", false},
      {"2.5.29.46", false},          {"1.3.6.1.5.5.7.1.1", false},
      {"1.3.6.1.5.5.7.1.11", false}, {"2.5.29.32", false},
      {"1.3.6.1.4.1.32473.1.2.4", false}, {"2.5.29.56", true},
      {"1.3.6.1.5.5.7.48.1.5", false}, {"1.3.6.1.5.5.7.1.24", false},
      {"2.5.29.54", true},           {"2.5.29.33", true},
      {"2.5.29.30", true},           {"2.5.29.36", true},
      {"1.3.6.1.4.1.11129.2.4.2", false}, {"1.3.6.1.5.5.7.1.18", false},
      {"1.3.6.1.5.5.7.1.3", false},  {"1.2.840.113549.1.9.15", false},
  };
  ASSERT_EQ(list->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*list)[i].oid, expected[i].first) << i;
    EXPECT_EQ((*list)[i].critical, expected[i].second) << expected[i].first;
  }
  // An empty set value is still written, and the SCT list is wrapped twice.
  EXPECT_EQ(to_hex(list->back().value), "3000");
  // Index 20 is the SCT list: an OCTET STRING of two zero bytes inside the extension value.
  EXPECT_EQ(to_hex((*list)[20].value), "04020000");
}

TEST(CertificateBuilderTest, SubjectAltNameIsCriticalOnlyForAnEmptySubject) {
  SubjectAltName san;
  san.dns_names = {"example.com"};
  // An empty common name counts as an empty subject here, so the alternative name becomes
  // critical; a one-character name does not.
  for (const auto& [common_name, critical] : {std::pair{"", true}, std::pair{"x", false}}) {
    auto list = builder_for(AlgorithmId::Ed25519, common_name)
                    .subject_alt_name(san)
                    .build_extensions(spki(AlgorithmId::Ed25519));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->back().oid, "2.5.29.17");
    EXPECT_EQ(list->back().critical, critical) << '"' << common_name << '"';
  }
  // Any other field of the record makes the subject non-empty.
  DistinguishedName only_country;
  only_country.country = "DE";
  auto list = CertificateBuilder::create(only_country, spki(AlgorithmId::Ed25519), AlgorithmId::Ed25519)
                  .subject_alt_name(san)
                  .build_extensions(spki(AlgorithmId::Ed25519));
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->back().critical);
}

TEST(CertificateBuilderTest, CrlDistributionPointOfOneUrl) {
  // Worked lengths: 86 14 is the [6] URI of 20 bytes, a0 16 the [0] fullName of 22, a0 18 the [0]
  // distributionPoint of 24, 30 1a the DistributionPoint of 26, and 30 1c the outer SEQUENCE of
  // 28.
  const std::string url = "http://c.example/x.c";  // 20 bytes
  auto list = builder_for(AlgorithmId::Ed25519)
                  .include_subject_key_identifier(false)
                  .include_authority_key_identifier(false)
                  .crl_distribution_points(CrlDistributionPoints::with_url(url))
                  .build_extensions(spki(AlgorithmId::Ed25519));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(to_hex(list->front().value), "301c301aa018a0168614" + to_hex(as_bytes(url)));
}

TEST(CertificateBuilderTest, EqualValidityBoundsFailFirstWithTheRfcText) {
  // Both bounds are the same instant, which the builder rejects, since notBefore must be strictly
  // earlier.
  const UtcDateTime instant = UtcDateTime::from_civil({2030, 1, 1, 0, 0, 0, 0}).value();
  // The key is broken too: the validity check must come first.
  auto result = CertificateBuilder::create(NameBuilder("x").build(), from_hex("3000"), AlgorithmId::Ed25519)
                    .validity(Validity{instant, instant})
                    .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Encoding);
  EXPECT_EQ(result.error().message(),
            "Encoding error: Certificate validity: notBefore (2030-01-01 00:00:00 UTC) must be before notAfter "
            "(2030-01-01 00:00:00 UTC) (RFC 5280 \u00a74.1.2.5)");

  // Half a second after the instant, so the bounds are reversed and the message shows
  // milliseconds.
  const UtcDateTime later{instant.seconds, 500'000'000};
  auto reversed = builder_for(AlgorithmId::Ed25519)
                      .validity(Validity{later, instant})
                      .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_FALSE(reversed);
  EXPECT_THAT(reversed.error().text(), HasSubstr("notBefore (2030-01-01 00:00:00.500 UTC)"));
  // A window of one nanosecond is in order.
  auto tiny = builder_for(AlgorithmId::Ed25519)
                  .validity(Validity{instant, UtcDateTime{instant.seconds, 1}})
                  .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  EXPECT_TRUE(tiny) << tiny.error().message();
}

TEST(CertificateBuilderTest, PublicKeyWithATrailingByteFailsToDecode) {
  // An Ed25519 SPKI is 44 bytes, so the appended zero sits at offset 44, where the decoder reports
  // trailing data.
  Bytes key = spki(AlgorithmId::Ed25519);
  key.push_back(0x00);
  auto result = CertificateBuilder::create(NameBuilder("x").build(), key, AlgorithmId::Ed25519)
                    .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Decoding);
  EXPECT_THAT(result.error().text(), StartsWith("SPKI decode: "));
  EXPECT_THAT(result.error().text(), HasSubstr("at DER byte 44"));
}

TEST(CertificateBuilderTest, SerialNumberIsWrittenAsAPositiveInteger) {
  // Leading zero bytes are dropped down to one, kept because 0x80 has its top bit set: 00 00 80 01
  // becomes 00 80 01.
  auto high = builder_for(AlgorithmId::Ed25519)
                  .serial_number(SerialNumber(from_hex("00 00 80 01")))
                  .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(high);
  EXPECT_EQ(to_hex(high->serial_bytes()), "008001");
  // Our own reader finds the same bytes.
  auto read = certificate_serial(high->der());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(to_hex(*read), "008001");

  // 21 bytes exceeds the 20-octet limit and fails as an encoding error, not a decoding one.
  auto too_long = builder_for(AlgorithmId::Ed25519)
                      .serial_number(SerialNumber(Bytes(21, 0x11)))
                      .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), Error::Kind::Encoding);
}

TEST(CertificateBuilderTest, SignatureAlgorithmIsTheSigningKeys) {
  // Made for an RSA key kind, signed with P-384: the identifier is ECDSA-SHA384.
  auto certificate = CertificateBuilder::create(NameBuilder("x").build(), spki(AlgorithmId::EcdsaP384),
                                                AlgorithmId::Rsa2048)
                         .build_and_sign(test_key(AlgorithmId::EcdsaP384).algorithm());
  ASSERT_TRUE(certificate) << certificate.error().message();
  // The key kind given to create does not decide the algorithm; the signature identifier follows
  // the key that signs.
  EXPECT_EQ(X509_get_signature_nid(certificate->native()), NID_ecdsa_with_SHA384);
  EXPECT_TRUE(signature_verifies(*certificate, test_key(AlgorithmId::EcdsaP384)));
}

TEST(CertificateBuilderTest, IssuerNamesAndSubjectOverride) {
  // The expected issuer bytes come from encoding the same name record directly.
  const Bytes ca_subject = NameBuilder("Issuing CA").organization("Org").country("DE").build().to_der().value();
  // A foreign Name: CN first, two attributes in one RDN, a T61String.
  RdnSequence foreign;
  foreign.rdns.push_back(make_rdn(name_oid::kCommonName, "Foreign").value());
  foreign.rdns.push_back(make_rdn(name_oid::kOrganization, "F").value());
  foreign.rdns.back().attributes.push_back({der::oid_content(name_oid::kOrganizationalUnit).value(),
                                            der::tlv(0x14, as_bytes("t61"))});

  auto with_record = builder_for(AlgorithmId::Ed25519)
                         .issuer(NameBuilder("Issuing CA").organization("Org").country("DE").build())
                         .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(with_record);
  EXPECT_EQ(to_hex(with_record->issuer_der()), to_hex(ca_subject));

  // A full Name set with issuer_name wins over the issuer record set before it.
  auto with_name = builder_for(AlgorithmId::Ed25519)
                       .issuer(NameBuilder("ignored").build())
                       .issuer_name(foreign)
                       .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(with_name);
  EXPECT_EQ(to_hex(with_name->issuer_der()), to_hex(foreign.to_der()));

  // A subject override with no issuer set is copied into the issuer.
  auto overridden = builder_for(AlgorithmId::Ed25519)
                        .subject_name(foreign)
                        .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(overridden);
  EXPECT_EQ(to_hex(overridden->subject_der()), to_hex(foreign.to_der()));
  EXPECT_EQ(to_hex(overridden->issuer_der()), to_hex(foreign.to_der()));
}

// Setters called on a named builder modify it in place, so their results can be dropped.
// build_and_sign needs an rvalue, hence the std::move.
TEST(CertificateBuilderTest, NamedBuilderIsChangedInPlaceAndConsumedBySigning) {
  CertificateBuilder builder = builder_for(AlgorithmId::Ed25519);
  builder.key_usage(KeyUsage{KeyUsage::kKeyCertSign}).basic_constraints(true, std::nullopt);
  builder.include_subject_key_identifier(false);
  auto certificate = std::move(builder).build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(certificate);
  const auto extensions = extensions_of(*certificate);
  // With the subject identifier turned off, basic constraints, key usage and the authority
  // identifier remain, in table order.
  ASSERT_EQ(extensions.size(), 3u);
  EXPECT_EQ(extensions[0].oid, "2.5.29.19");
  EXPECT_EQ(extensions[1].oid, "2.5.29.15");
  EXPECT_EQ(extensions[2].oid, "2.5.29.35");
}

TEST(CertificateBuilderTest, SignsThroughACaSigner) {
  const KeyPair& key = test_key(AlgorithmId::EcdsaP256);
  // A software signer built from the P-256 private key; the subject key differs, so this is not
  // self-signed.
  const Signer signer = Signer::software(key.private_key_der().value(), AlgorithmId::EcdsaP256);
  auto certificate = builder_for(AlgorithmId::Ed25519).build_and_sign_with_signer(signer);
  ASSERT_TRUE(certificate) << certificate.error().message();
  // The signature algorithm follows the signer's key, not the subject's Ed25519 key.
  EXPECT_EQ(X509_get_signature_nid(certificate->native()), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(signature_verifies(*certificate, key));

  // A key that does not import under the signer's kind fails with the import error.
  const Signer wrong = Signer::software(key.private_key_der().value(), AlgorithmId::Rsa2048);
  auto failed = builder_for(AlgorithmId::Ed25519).build_and_sign_with_signer(wrong);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::InvalidKey);
}

TEST(CertificateCodingTest, PemRoundTripWithCrlfLines) {
  auto certificate = builder_for(AlgorithmId::EcdsaP384).build_and_sign(test_key(AlgorithmId::EcdsaP384).algorithm());
  ASSERT_TRUE(certificate);
  const std::string pem = encode_certificate_pem(*certificate).value();
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_THAT(pem, ::testing::EndsWith("\r\n-----END CERTIFICATE-----\r\n"));
  // Splits on CRLF only; each piece must end in CRLF, or the assertion fails.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < pem.size();) {
    const std::size_t end = pem.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(pem.substr(start, end - start));
    start = end + 2;
  }
  // The first LF directly follows the first CR, so the header line is not ended by a bare LF.
  EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1);
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
  EXPECT_LE(lines[lines.size() - 2].size(), 64u);

  auto parsed = parse_certificate_pem(pem);
  ASSERT_TRUE(parsed);
  // Parsing the PEM gives an equal certificate whose re-encoding matches the original DER byte for
  // byte.
  EXPECT_EQ(*parsed, *certificate);
  EXPECT_EQ(encode_certificate_der(*parsed).value(), certificate->der());

  std::string relabelled = pem;
  // Inserts "X509 " after both markers, so the labels read X509 CERTIFICATE and must be rejected
  // by the exact label match.
  for (const char* marker : {"BEGIN ", "END "}) {
    const std::size_t at = relabelled.find(marker);
    relabelled.insert(at + std::string(marker).size(), "X509 ");
  }
  auto wrong_label = parse_certificate_pem(relabelled);
  ASSERT_FALSE(wrong_label);
  EXPECT_EQ(wrong_label.error().kind(), Error::Kind::Decoding);
  EXPECT_EQ(wrong_label.error().message(), "Decoding error: Expected CERTIFICATE, got X509 CERTIFICATE");
}

TEST(CertificateCodingTest, MalformedInputIsADecodingError) {
  auto certificate = builder_for(AlgorithmId::Ed25519).build_and_sign(test_key(AlgorithmId::Ed25519).algorithm());
  ASSERT_TRUE(certificate);
  Bytes trailing = certificate->der();
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes der;
  };
  // Each case must fail both in the full parser and in the serial reader, and both must report
  // Decoding.
  const Case cases[] = {
      {"trailing byte", trailing},
      {"truncated", Bytes(certificate->der().begin(), certificate->der().end() - 1)},
      {"empty sequence", from_hex("3000")},
      {"PEM text", [] {
         const ByteView text = as_bytes("-----BEGIN CERTIFICATE-----");
         return Bytes(text.begin(), text.end());
       }()},
  };
  for (const auto& c : cases) {
    auto result = Certificate::from_der(c.der);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), Error::Kind::Decoding) << c.name;
    auto serial = certificate_serial(c.der);
    ASSERT_FALSE(serial) << c.name;
    EXPECT_EQ(serial.error().kind(), Error::Kind::Decoding) << c.name;
  }
  // The space in the hex string is ignored. A TBSCertificate holding just INTEGER 1, with no
  // version, yields serial 01.
  EXPECT_EQ(to_hex(certificate_serial(from_hex("3005300302 0101")).value()), "01");
  // With an explicit [0] version first, the reader skips it and returns the next INTEGER, 07.
  EXPECT_EQ(to_hex(certificate_serial(from_hex("300a3008a003020102020107")).value()), "07");
  // Offset 4 holds a BOOLEAN where the serial INTEGER should be.
  EXPECT_EQ(certificate_serial(from_hex("30053003010101")).error().message(),
            "Decoding error: unexpected tag at DER byte 4");
  auto broken_pem = parse_certificate_pem("-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(broken_pem);
  EXPECT_THAT(broken_pem.error().text(), StartsWith("PEM parse: "));
  // Either line ending is read.
  std::string lf = encode_certificate_pem(*certificate).value();
  std::erase(lf, '\r');
  EXPECT_TRUE(parse_certificate_pem(lf));
}

// Read from its first bytes, a certificate's serial is the one the whole DER
// gives, or an error: never another serial, never one from a DER the whole
// read refuses, and from all the bytes the same answer as the whole read.
TEST(CertificateCodingTest, SerialFromTheFirstBytesIsTheWholeDersOrAnError) {
  const Bytes der = builder_for(AlgorithmId::Ed25519)
                        .serial_number(SerialNumber(from_hex("7f0102030405060708090a0b0c0d0e0f10111213")))
                        .build_and_sign(test_key(AlgorithmId::Ed25519).algorithm())
                        .value()
                        .der();
  Bytes trailing = der;
  trailing.push_back(0);
  // The appended zero sits at offset der.size(), where trailing data is reported.
  const std::string end = std::to_string(der.size());
  struct Case {
    std::string name;
    Bytes der;
    std::string whole;  // the serial's hex, or the error
  } cases[] = {
      {"certificate", der, "7f0102030405060708090a0b0c0d0e0f10111213"},
      {"trailing byte", trailing, "Decoding error: trailing data at DER byte " + end},
      {"truncated", Bytes(der.begin(), der.end() - 1), "Decoding error: length out of bounds at DER byte 1"},
      {"no version", from_hex("3005300302 0101"), "01"},
      {"version", from_hex("300a3008a003020102020107"), "07"},
      {"no serial", from_hex("30053003010101"), "Decoding error: unexpected tag at DER byte 4"},
      {"TBSCertificate past the certificate", from_hex("3006300502010100"),
       "Decoding error: length out of bounds at DER byte 3"},
      {"serial past the TBSCertificate", from_hex("30083005020401020304"),
       "Decoding error: length out of bounds at DER byte 5"},
      {"empty sequence", from_hex("3000"), "Decoding error: unexpected end of data at DER byte 2"},
  };
  for (const auto& c : cases) {
    const auto whole = certificate_serial(c.der);
    EXPECT_EQ(whole ? to_hex(*whole) : whole.error().message(), c.whole) << c.name;
    // Every prefix, from empty to whole, is read with the full size given. A success must match
    // the whole read, and a failure at full size must carry the whole read's message. Failures on
    // shorter prefixes are allowed.
    for (std::size_t size = 0; size <= c.der.size(); ++size) {
      const auto part = certificate_serial(ByteView(c.der).first(size), c.der.size());
      if (part) {
        ASSERT_TRUE(whole) << c.name << " from " << size << " bytes";
        EXPECT_EQ(to_hex(*part), to_hex(*whole)) << c.name << " from " << size << " bytes";
      } else if (size == c.der.size()) {
        ASSERT_FALSE(whole) << c.name;
        EXPECT_EQ(part.error().message(), whole.error().message()) << c.name;
      }
    }
  }
  // The bytes up to the serial's end are enough, and the outer length must
  // match the size given.
  const ByteView serial = certificate_serial(der).value();
  // The returned view points into der, so its end minus der's start is the offset just past the
  // serial.
  const std::size_t serial_end = static_cast<std::size_t>(serial.data() + serial.size() - der.data());
  EXPECT_EQ(to_hex(certificate_serial(ByteView(der).first(serial_end), der.size()).value()),
            "7f0102030405060708090a0b0c0d0e0f10111213");
  // One byte short of the serial's end is not enough to read it.
  EXPECT_FALSE(certificate_serial(ByteView(der).first(serial_end - 1), der.size()));
  // An outer length that does not match the given total size is refused, whether the size given is
  // too big or too small.
  EXPECT_FALSE(certificate_serial(ByteView(der).first(serial_end), der.size() + 1));
  EXPECT_FALSE(certificate_serial(ByteView(der).first(serial_end), der.size() - 1));
}

}  // namespace
}  // namespace grelk::core
