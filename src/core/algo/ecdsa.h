#pragma once
// ECDSA keys on P-256 (SHA-256) and P-384 (SHA-384), with deterministic
// nonces (RFC 6979). Reached through KeyPair.

#include <memory>

#include "core/algo/ecdsa_deterministic.h"
#include "core/algo/signing_algorithm.h"
#include "core/ossl.h"

namespace grelk::core {

struct EcCurve;

class EcdsaKey : public SigningAlgorithm {
 public:
  // `algorithm` is EcdsaP256 or EcdsaP384.
  static Result<std::unique_ptr<EcdsaKey>, Error> generate(AlgorithmId algorithm);
  // Failures are InvalidKey "ECDSA P-256 PKCS#8 decode: ..." (or P-384).
  static Result<std::unique_ptr<EcdsaKey>, Error> from_pkcs8(ByteView der, AlgorithmId algorithm);

  AlgorithmId algorithm_id() const override;
  Result<Bytes, Error> sign(ByteView data) const override;
  Result<bool, Error> verify(ByteView data, ByteView signature) const override;
  Result<SecretBytes, Error> private_key_der() const override;
  Result<SecretString, Error> private_key_pem() const override;
  Result<Bytes, Error> public_key_der() const override;
  Result<std::string, Error> public_key_pem() const override;
  std::string_view oid() const override;

 protected:
  struct Parts {
    const EcCurve* curve;
    Bytes public_point;  // uncompressed, 04 || X || Y
    ossl::Pkey key;      // for verification and the encoders
    std::unique_ptr<DeterministicEcdsa> signer;
  };
  explicit EcdsaKey(Parts parts) : parts_(std::move(parts)) {}

 private:
  // The key of a scalar already known to lie in [1, q-1].
  static Result<std::unique_ptr<EcdsaKey>, std::string> from_scalar(const EcCurve& curve, const SecretBytes& scalar);

  Parts parts_;
};

class EcdsaP256 final : public EcdsaKey {
 public:
  explicit EcdsaP256(Parts parts) : EcdsaKey(std::move(parts)) {}
};

class EcdsaP384 final : public EcdsaKey {
 public:
  explicit EcdsaP384(Parts parts) : EcdsaKey(std::move(parts)) {}
};

}  // namespace grelk::core
