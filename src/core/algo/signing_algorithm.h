#pragma once
// The interface of one private signing key. There is one implementation per
// AlgorithmId; callers hold keys through KeyPair and never see the concrete
// type. No operation changes the key.

#include <string>
#include <string_view>

#include "core/algo/algorithm_id.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

class SigningAlgorithm {
 public:
  virtual ~SigningAlgorithm() = default;

  virtual AlgorithmId algorithm_id() const = 0;
  virtual Result<Bytes, Error> sign(ByteView data) const = 0;
  // False for a signature that decodes but does not verify; an error
  // (InvalidSignature) only when the signature cannot be decoded.
  virtual Result<bool, Error> verify(ByteView data, ByteView signature) const = 0;
  // Unencrypted PKCS#8 DER.
  virtual Result<SecretBytes, Error> private_key_der() const = 0;
  // The PKCS#8 as PEM labelled "PRIVATE KEY", every line ending in "\n".
  virtual Result<SecretString, Error> private_key_pem() const = 0;
  // DER SubjectPublicKeyInfo.
  virtual Result<Bytes, Error> public_key_der() const = 0;
  // The SubjectPublicKeyInfo as PEM labelled "PUBLIC KEY".
  virtual Result<std::string, Error> public_key_pem() const = 0;
  // Dotted OID of the key's signature algorithm.
  virtual std::string_view oid() const = 0;
};

}  // namespace grelk::core
