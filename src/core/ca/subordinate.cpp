// Signing a subordinate CA's PKCS#10 request into a CA certificate.
#include "core/ca/authority.h"
#include "core/cert/csr.h"

namespace grelk::core {

Result<IssuedCertificate, Error> CertificateAuthority::sign_subordinate_csr(ByteView request_der,
                                                                            const Validity& validity,
                                                                            std::optional<std::uint8_t> path_length) {
  GRELK_TRY_VOID(check_ca_validity());
  const CertificateRequest request = GRELK_TRY(CertificateRequest::from_der(request_der));
  // The self-signature is the requester's proof that it holds the key.
  if (!GRELK_TRY(request.verify_signature())) {
    return unexpected(Error::invalid_csr("CSR signature verification failed"));
  }
  // Only the subject and the key are taken: nothing the request asks for in
  // its attributes (an extension request among them) reaches the certificate.
  const RdnSequence subject_name = GRELK_TRY(RdnSequence::from_der(GRELK_TRY(request.subject_der())));
  CaCertificateRequest subject;
  subject.subject = GRELK_TRY(DistinguishedName::from_x509_name(subject_name));
  subject.public_key_info = GRELK_TRY(request.public_key_info_der());
  subject.algorithm = GRELK_TRY(request.detect_algorithm());
  return issue_ca_certificate(subject, validity, path_length);
}

}  // namespace grelk::core
