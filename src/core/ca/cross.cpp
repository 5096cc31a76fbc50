// Cross-certifying another CA's existing key.
#include "core/ca/authority.h"
#include "core/der/reader.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";

// The algorithm OID of a SubjectPublicKeyInfo, dotted.
Result<std::string, Error> public_key_algorithm(ByteView public_key_info) {
  auto read = [&]() -> Result<std::string, der::DerError> {
    const auto spki = GRELK_TRY(der::parse_single(public_key_info));
    auto fields = der::Reader::inside(spki);
    const auto algorithm = GRELK_TRY(fields.expect(der::tag::kSequence));
    auto algorithm_fields = der::Reader::inside(algorithm);
    const auto oid = GRELK_TRY(algorithm_fields.expect(der::tag::kOid));
    return der::decode_oid(oid.content, oid.offset);
  };
  auto oid = read();
  if (!oid) return unexpected(Error::encoding(oid.error().message()));
  return std::move(oid).value();
}

}  // namespace

Result<CrossCertificate, Error> CertificateAuthority::cross_certify(ByteView foreign_certificate_der,
                                                                    const Validity& validity,
                                                                    std::optional<std::uint8_t> path_length) {
  GRELK_TRY_VOID(check_ca_validity());
  const Certificate foreign = GRELK_TRY(Certificate::from_der(foreign_certificate_der));
  // Our signature makes its key a CA: only a key that may sign certificates
  // already is taken. Otherwise only the subject Name and the key are
  // carried over, and the signature, validity and issuer are not checked.
  const ForeignCa foreign_ca = GRELK_TRY(read_foreign_ca(foreign));
  CaCertificateRequest subject;
  subject.subject_name = GRELK_TRY(foreign.subject());
  subject.subject = GRELK_TRY(DistinguishedName::from_x509_name(*subject.subject_name));
  subject.public_key_info.assign(foreign.public_key_info_der().begin(), foreign.public_key_info_der().end());
  subject.subject_key_identifier = foreign.subject_key_identifier();
  const std::string oid = GRELK_TRY(public_key_algorithm(subject.public_key_info));
  if (oid == kEcPublicKey) {
    subject.algorithm = AlgorithmId::EcdsaP256;  // any curve: the kind is only recorded
  } else if (oid == kRsaEncryption) {
    subject.algorithm = AlgorithmId::Rsa2048;  // any size
  } else {
    return unexpected(Error::unsupported_algorithm("Unknown SPKI algorithm OID: " + oid));
  }
  IssuedCertificate issued = GRELK_TRY(issue_ca_certificate(subject, validity, path_length));
  return CrossCertificate{std::move(issued), foreign_ca};
}

}  // namespace grelk::core
