#pragma once
// Ed25519 keys (RFC 8032, pure: no pre-hash, no context). Reached through KeyPair.

#include <array>
#include <memory>

#include "core/algo/signing_algorithm.h"
#include "core/ossl.h"

namespace grelk::core {

class Ed25519 final : public SigningAlgorithm {
 public:
  static Result<std::unique_ptr<Ed25519>, Error> generate();
  // PKCS#8 v1 or v2; failures are InvalidKey "Ed25519 PKCS#8 decode: ...".
  static Result<std::unique_ptr<Ed25519>, Error> from_pkcs8(ByteView der);

  AlgorithmId algorithm_id() const override { return AlgorithmId::Ed25519; }
  Result<Bytes, Error> sign(ByteView data) const override;
  Result<bool, Error> verify(ByteView data, ByteView signature) const override;
  Result<SecretBytes, Error> private_key_der() const override;
  Result<SecretString, Error> private_key_pem() const override;
  Result<Bytes, Error> public_key_der() const override;
  Result<std::string, Error> public_key_pem() const override;
  std::string_view oid() const override;

 private:
  Ed25519(SecretBytes seed, std::array<std::uint8_t, 32> public_key, ossl::Pkey key)
      : seed_(std::move(seed)), public_key_(public_key), key_(std::move(key)) {}
  // Ok with the key, or the OpenSSL text.
  static Result<std::unique_ptr<Ed25519>, std::string> from_seed(SecretBytes seed);

  SecretBytes seed_;
  std::array<std::uint8_t, 32> public_key_;
  ossl::Pkey key_;
};

}  // namespace grelk::core
