#pragma once
// Signer: the key that signs for a certificate authority, either a software
// key held as its PKCS#8 bytes or a key held in a KeyStore. Issuing code is
// the same for both.

#include <memory>
#include <string>
#include <variant>

#include "core/algo/algorithm_id.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/key_store.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

class Signer {
 public:
  // The key is not looked at here: it is imported afresh for every
  // signature, and a key that does not import fails each one.
  static Signer software(SecretBytes pkcs8_der, AlgorithmId algorithm);
  static Signer key_store(std::string key_id, std::shared_ptr<KeyStore> store, AlgorithmId algorithm);

  AlgorithmId algorithm() const;

  // The signature over `data` as the key kind produces it. Errors: the import
  // error of a software key unchanged; SigningError for anything else.
  Result<Bytes, Error> sign(ByteView data) const;

  // DER SubjectPublicKeyInfo: decoded from the software key, or asked of the
  // key store (whose failure becomes Storage with the store's message).
  Result<Bytes, Error> public_key_der() const;

 private:
  struct SoftwareKey {
    SecretBytes pkcs8_der;
    AlgorithmId algorithm;
  };
  struct StoreKey {
    std::string key_id;
    std::shared_ptr<KeyStore> store;
    AlgorithmId algorithm;
  };

  explicit Signer(std::variant<SoftwareKey, StoreKey> form) : form_(std::move(form)) {}

  std::variant<SoftwareKey, StoreKey> form_;
};

}  // namespace grelk::core
