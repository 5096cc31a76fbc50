#pragma once
// PKCS#10 certificate requests (RFC 2986): decoding, the self-signature check
// and the key kind of the requested key; and the signature
// AlgorithmIdentifier that certificates and requests signed by each key kind
// carry.
//
// The attributes of a request (an extension request among them) are decoded
// with the rest and never read: nothing a requester asks for there reaches a
// certificate.

#include <openssl/x509.h>

#include <optional>
#include <string>

#include "core/algo/algorithm_id.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/ossl.h"
#include "core/result.h"

namespace grelk::core {

// An X.509 AlgorithmIdentifier: the OID and its parameters, if any.
struct AlgorithmIdentifier {
  std::string oid;                   // dotted text
  std::optional<Bytes> parameters;   // one DER value; absent, not NULL, when there are none
  Bytes to_der() const;
  bool operator==(const AlgorithmIdentifier&) const = default;
};

// The identifier written into certificates and requests signed by a key of
// this kind: the same bytes as signature_algorithm_der, NULL parameters for
// the PKCS#1 v1.5 kinds included.
Result<AlgorithmIdentifier, Error> signature_algorithm_identifier(AlgorithmId id);

class CertificateRequest {
 public:
  // Exactly one DER CertificationRequest; trailing bytes are refused.
  // Failures are InvalidCsr with the decoder's text.
  static Result<CertificateRequest, Error> from_der(ByteView der);

  // true: the self-signature is valid; false: well formed but it does not
  // verify. An Error when the algorithm is not accepted or the key or
  // signature cannot be used.
  Result<bool, Error> verify_signature() const;

  // The kind of the requested public key. RSA keys are classed by size only,
  // never as a PSS kind.
  Result<AlgorithmId, Error> detect_algorithm() const;

  // The request's subject Name and SubjectPublicKeyInfo. The DER forms fail
  // with Error::Encoding ("SPKI encode: ..." for the key).
  const X509_NAME* subject() const;
  Result<Bytes, Error> subject_der() const;
  Result<Bytes, Error> public_key_info_der() const;
  const X509_REQ* native() const { return request_.get(); }

 private:
  explicit CertificateRequest(ossl::X509Req request) : request_(std::move(request)) {}

  ossl::X509Req request_;
};

}  // namespace grelk::core
