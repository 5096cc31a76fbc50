#pragma once
// The two steps of setting up a subordinate CA whose certificate a parent CA
// elsewhere signs: make the key and a PKCS#10 request for the parent, then
// load the CA from the certificate the parent returned.
//
//   auto pending = CaCeremony::generate_subordinate_csr(settings);   // carry pending->csr_pem away
//   auto ca = CaCeremony::import_signed_certificate(std::move(*pending), certificate_der);
//
// Private-key bytes are wiped when released, on success and on failure.

#include <string>

#include "core/algo/algorithm_id.h"
#include "core/bytes.h"
#include "core/ca/authority.h"
#include "core/cert/name.h"
#include "core/error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

struct CaSettings {
  DistinguishedName subject;
  CaKind kind = CaKind::Intermediate;  // must be Intermediate
  AlgorithmId algorithm = AlgorithmId::EcdsaP256;
};

// A subordinate CA waiting for its certificate.
struct SubordinateCsr {
  std::string csr_pem;  // "CERTIFICATE REQUEST", every line ending in CR LF
  Bytes csr_der;
  SecretString private_key_pem;  // PKCS#8 "PRIVATE KEY"
  SecretBytes private_key_der;   // unencrypted PKCS#8
  DistinguishedName subject;
  AlgorithmId algorithm = AlgorithmId::EcdsaP256;
};

struct InitializedCa {
  CertificateAuthority ca;  // software signer with the new key, Intermediate, counter 0
  std::string certificate_pem;
  Bytes certificate_der;
  SecretString private_key_pem;
};

class CaCeremony {
 public:
  // A new key of the settings' kind and a request for it: the subject of the
  // settings, no attributes, signed by the new key. Error::PolicyViolation
  // for settings of a Root CA, before any key is made.
  static Result<SubordinateCsr, Error> generate_subordinate_csr(CaSettings settings);

  // Loads the CA from the certificate its parent signed. Only the key is
  // checked: the certificate must carry the pending key's public key
  // (Error::InvalidCertificate otherwise). Reads the pending record's
  // private_key_der, algorithm and private_key_pem only.
  static Result<InitializedCa, Error> import_signed_certificate(SubordinateCsr pending, Bytes certificate_der);
};

}  // namespace grelk::core
