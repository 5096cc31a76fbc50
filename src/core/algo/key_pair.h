#pragma once
// KeyPair: the owning handle of one signing key of any of the eight kinds.
//
//   auto key = KeyPair::generate(AlgorithmId::EcdsaP256);
//   auto again = KeyPair::from_pem(pem_text, AlgorithmId::EcdsaP256);
//   Bytes signature = GRELK_TRY(key->sign(tbs_der));
//
// The caller always names the kind it expects: imported data is never used
// to guess it.

#include <memory>
#include <string>
#include <string_view>

#include "core/algo/algorithm_id.h"
#include "core/algo/signing_algorithm.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

class KeyPair {
 public:
  // A fresh key of the kind. Errors: KeyGeneration (RSA), RandomError,
  // OutOfMemory (also of the two below).
  static Result<KeyPair, Error> generate(AlgorithmId algorithm);
  // Unencrypted PKCS#8 (v1, or v2 with the public key) of the expected kind.
  // Errors: Encoding (malformed outer length, encrypted key), InvalidKey.
  static Result<KeyPair, Error> from_pkcs8_der(ByteView der, AlgorithmId expected);
  // The first PEM block of the text, holding unencrypted PKCS#8.
  // Errors: Encoding (PEM framing, label, encrypted key) or those of from_pkcs8_der.
  static Result<KeyPair, Error> from_pem(std::string_view pem, AlgorithmId expected);

  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;

  AlgorithmId algorithm_id() const { return key_->algorithm_id(); }
  // Each operation fails as OutOfMemory, never as a fault of the key, when
  // memory runs out in it.
  Result<Bytes, Error> sign(ByteView data) const;
  Result<bool, Error> verify(ByteView data, ByteView signature) const;
  Result<SecretBytes, Error> private_key_der() const;
  Result<SecretString, Error> private_key_pem() const;
  Result<Bytes, Error> public_key_der() const;
  Result<std::string, Error> public_key_pem() const;
  std::string_view oid() const { return key_->oid(); }

  const SigningAlgorithm& algorithm() const { return *key_; }

 private:
  explicit KeyPair(std::unique_ptr<SigningAlgorithm> key) : key_(std::move(key)) {}

  std::unique_ptr<SigningAlgorithm> key_;
};

}  // namespace grelk::core
