#include "core/ca/ceremony.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/der/reader.h"
#include "core/encoding/pem.h"
#include "testing/ca_fixtures.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using ::testing::HasSubstr;
using ca_test::ca_builder;
using ca_test::load_ca;
using ca_test::sign_ca;
using ca_test::signed_by;
using grelk::testing::to_hex;

constexpr AlgorithmId kParentKind = AlgorithmId::EcdsaP384;

CaSettings settings(AlgorithmId algorithm, CaKind kind = CaKind::Intermediate) {
  return CaSettings{NameBuilder("Issuing CA 1").organization("Grelk Test").country("DE").build(), kind, algorithm};
}

// The parent signs the pending request with our own engine.
Bytes parent_signs(const SubordinateCsr& pending) {
  CertificateAuthority parent = load_ca(sign_ca(ca_builder(kParentKind, "Parent CA"), kParentKind), kParentKind);
  auto issued = parent.sign_subordinate_csr(pending.csr_der, Validity::days_from_now(365).value(), 0);
  EXPECT_TRUE(issued) << issued.error().message();
  return issued->certificate_der;
}

TEST(SubordinateRequestTest, RootSettingsAreRefusedFirst) {
  auto result = CaCeremony::generate_subordinate_csr(settings(AlgorithmId::Ed25519, CaKind::Root));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::PolicyViolation);
  EXPECT_EQ(result.error().message(), "Policy violation: generate_subordinate_csr is for Intermediate CAs only");
}

TEST(SubordinateRequestTest, RequestOfAnEd25519Key) {
  auto pending = CaCeremony::generate_subordinate_csr(settings(AlgorithmId::Ed25519));
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->algorithm, AlgorithmId::Ed25519);
  EXPECT_EQ(pending->subject, settings(AlgorithmId::Ed25519).subject);

  // SEQUENCE { info, algorithm, signature } with info = { 0, subject, key, [0] {} }.
  const auto outer = der::parse_single(pending->csr_der).value();
  auto parts = der::Reader::inside(outer);
  const auto info = parts.next().value();
  const auto algorithm = parts.next().value();
  const auto signature = parts.next().value();
  EXPECT_TRUE(parts.finish());
  auto fields = der::Reader::inside(info);
  EXPECT_EQ(to_hex(fields.next()->whole), "020100");
  EXPECT_EQ(to_hex(fields.next()->whole), to_hex(settings(AlgorithmId::Ed25519).subject.to_der().value()));
  const KeyPair key = KeyPair::from_pkcs8_der(pending->private_key_der.view(), AlgorithmId::Ed25519).value();
  EXPECT_EQ(to_hex(fields.next()->whole), to_hex(key.public_key_der().value()));
  EXPECT_EQ(to_hex(fields.next()->whole), "a000");
  EXPECT_TRUE(fields.finish());
  EXPECT_EQ(to_hex(algorithm.whole), "300506032b6570");
  EXPECT_EQ(signature.content.size(), 1u + 64u);
  EXPECT_EQ(signature.content[0], 0);
  EXPECT_TRUE(key.verify(info.whole, signature.content.subspan(1)).value());

  // The engine reads it back and checks its self-signature.
  const CertificateRequest request = CertificateRequest::from_der(pending->csr_der).value();
  EXPECT_TRUE(request.verify_signature().value());
  EXPECT_EQ(request.detect_algorithm().value(), AlgorithmId::Ed25519);

  EXPECT_EQ(pem::decode_first(pending->csr_pem, "CERTIFICATE REQUEST").value(), pending->csr_der);
  EXPECT_THAT(pending->csr_pem, ::testing::StartsWith("-----BEGIN CERTIFICATE REQUEST-----\r\n"));
  EXPECT_THAT(pending->csr_pem, ::testing::EndsWith("\r\n-----END CERTIFICATE REQUEST-----\r\n"));
  EXPECT_EQ(std::string(pending->private_key_pem.data(), 28), "-----BEGIN PRIVATE KEY-----\n");
}

TEST(SubordinateImportTest, LoadsTheCaFromItsSignedCertificate) {
  auto pending = CaCeremony::generate_subordinate_csr(settings(AlgorithmId::EcdsaP256));
  ASSERT_TRUE(pending);
  const Bytes certificate_der = parent_signs(*pending);
  const SecretString key_pem(pending->private_key_pem);

  auto initialized = CaCeremony::import_signed_certificate(std::move(*pending), certificate_der);
  ASSERT_TRUE(initialized) << initialized.error().message();
  EXPECT_EQ(initialized->certificate_der, certificate_der);
  EXPECT_EQ(initialized->private_key_pem, key_pem);
  CertificateAuthority& ca = initialized->ca;
  EXPECT_EQ(ca.kind(), CaKind::Intermediate);
  EXPECT_EQ(ca.serial_counter(), 0u);
  EXPECT_EQ(ca.algorithm(), AlgorithmId::EcdsaP256);
  EXPECT_EQ(initialized->certificate_pem, ca.certificate_pem());

  // The loaded CA signs with the pending key.
  auto issued = ca.sign_subordinate_csr(ca_test::make_request(AlgorithmId::Ed25519, ca_test::subject_der("Below")),
                                        Validity::days_from_now(30).value(), std::nullopt);
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_TRUE(signed_by(issued->certificate, ca.certificate().public_key_info_der()));
}

TEST(SubordinateImportTest, OnlyTheKeyIsChecked) {
  auto pending = CaCeremony::generate_subordinate_csr(settings(AlgorithmId::Ed25519));
  ASSERT_TRUE(pending);
  // A certificate of the same subject for another key.
  const Certificate other =
      sign_ca(CertificateBuilder::create(pending->subject, ca_test::spki(AlgorithmId::Ed25519), AlgorithmId::Ed25519),
              AlgorithmId::Ed25519);
  SubordinateCsr copy;
  copy.private_key_der = pending->private_key_der.clone();
  copy.algorithm = pending->algorithm;
  auto mismatch = CaCeremony::import_signed_certificate(std::move(copy), other.der());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "Invalid certificate: Certificate public key does not match subordinate key pair");

  // The right key under any issuer, validity and extensions loads; the record
  // may hold the key fields only.
  const Bytes public_key =
      KeyPair::from_pkcs8_der(pending->private_key_der.view(), AlgorithmId::Ed25519).value().public_key_der().value();
  const Certificate odd = sign_ca(CertificateBuilder::create(NameBuilder("Someone Else").build(), public_key,
                                                             AlgorithmId::Ed25519)
                                      .validity(Validity{UtcDateTime{0, 0}, UtcDateTime{86400, 0}})
                                      .include_authority_key_identifier(false),
                                  AlgorithmId::EcdsaP256);
  SubordinateCsr key_only;
  key_only.private_key_der = pending->private_key_der.clone();
  key_only.algorithm = pending->algorithm;
  EXPECT_TRUE(CaCeremony::import_signed_certificate(std::move(key_only), odd.der()));

  // PEM text where DER is expected.
  const std::string pem = encode_certificate_pem(odd).value();
  auto as_pem = CaCeremony::import_signed_certificate(std::move(*pending), Bytes(pem.begin(), pem.end()));
  ASSERT_FALSE(as_pem);
  EXPECT_EQ(as_pem.error().kind(), Error::Kind::Decoding);
}

}  // namespace
}  // namespace grelk::core
