#include "core/ca/ceremony.h"

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/csr.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"

namespace grelk::core {
namespace {

// version 0 and the empty attributes [0] of a CertificationRequestInfo
// (RFC 2986 4.1): no challenge password, no extension request.
constexpr std::uint8_t kVersion0[] = {der::tag::kInteger, 0x01, 0x00};
constexpr std::uint8_t kNoAttributes[] = {0xa0, 0x00};

}  // namespace

Result<SubordinateCsr, Error> CaCeremony::generate_subordinate_csr(CaSettings settings) {
  if (settings.kind != CaKind::Intermediate) {
    return unexpected(Error::policy_violation("generate_subordinate_csr is for Intermediate CAs only"));
  }
  const KeyPair key = GRELK_TRY(KeyPair::generate(settings.algorithm));
  SecretString private_key_pem = GRELK_TRY(key.private_key_pem());
  SecretBytes private_key_der = GRELK_TRY(key.private_key_der());
  const Bytes subject = GRELK_TRY(settings.subject.to_name()).to_der();
  const Bytes public_key_info = GRELK_TRY(reencode_public_key_info(GRELK_TRY(key.public_key_der())));

  const Bytes info = der::sequence({kVersion0, subject, public_key_info, kNoAttributes});
  const Bytes signature = GRELK_TRY(key.sign(info));
  const Bytes signature_algorithm = GRELK_TRY(signature_algorithm_identifier(key.algorithm_id())).to_der();
  Bytes request = der::sequence({info, signature_algorithm, der::bit_string(signature)});

  SubordinateCsr pending;
  pending.csr_pem = pem::encode("CERTIFICATE REQUEST", request, pem::LineStyle::kCertificate);
  pending.csr_der = std::move(request);
  pending.private_key_pem = std::move(private_key_pem);
  pending.private_key_der = std::move(private_key_der);
  pending.subject = std::move(settings.subject);
  pending.algorithm = settings.algorithm;
  return pending;
}

Result<InitializedCa, Error> CaCeremony::import_signed_certificate(SubordinateCsr pending, Bytes certificate_der) {
  const Certificate certificate = GRELK_TRY(Certificate::from_der(certificate_der));
  const Bytes public_key = GRELK_TRY(
      GRELK_TRY(KeyPair::from_pkcs8_der(pending.private_key_der.view(), pending.algorithm)).public_key_der());
  const ByteView certified = certificate.public_key_info_der();
  if (!std::equal(certified.begin(), certified.end(), public_key.begin(), public_key.end())) {
    return unexpected(Error::invalid_certificate("Certificate public key does not match subordinate key pair"));
  }
  std::string certificate_pem = GRELK_TRY(encode_certificate_pem(certificate));
  CertificateAuthority ca =
      GRELK_TRY(CertificateAuthority::load(certificate_der, pending.private_key_der.clone(), pending.algorithm));
  return InitializedCa{std::move(ca), std::move(certificate_pem), std::move(certificate_der),
                       std::move(pending.private_key_pem)};
}

}  // namespace grelk::core
