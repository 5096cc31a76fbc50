#pragma once
// RSA keys of the five RSA kinds. They share one key representation and one
// set of encoders (always rsaEncryption, also for the PSS kinds) and differ in
// the signature scheme: PKCS#1 v1.5 with SHA-256 (RSA-2048, RSA-4096) or
// SHA-384 (RSA-3072), or PSS with SHA-256, MGF1-SHA-256 and a 32-byte salt.
// Reached through KeyPair.

#include <memory>

#include "core/algo/signing_algorithm.h"
#include "core/ossl.h"

namespace grelk::core {

class RsaKey : public SigningAlgorithm {
 public:
  // `algorithm` is one of the RSA kinds.
  static Result<std::unique_ptr<RsaKey>, Error> generate(AlgorithmId algorithm);
  // Failures are InvalidKey "RSA PKCS#8 decode: ..." or the modulus-size texts.
  static Result<std::unique_ptr<RsaKey>, Error> from_pkcs8(ByteView der, AlgorithmId algorithm);

  AlgorithmId algorithm_id() const override { return algorithm_; }
  Result<Bytes, Error> sign(ByteView data) const override;
  Result<bool, Error> verify(ByteView data, ByteView signature) const override;
  Result<SecretBytes, Error> private_key_der() const override;
  Result<SecretString, Error> private_key_pem() const override;
  Result<Bytes, Error> public_key_der() const override;
  Result<std::string, Error> public_key_pem() const override;
  std::string_view oid() const override;

 protected:
  RsaKey(AlgorithmId algorithm, ossl::Pkey key, std::size_t modulus_size)
      : algorithm_(algorithm), key_(std::move(key)), modulus_size_(modulus_size) {}

 private:
  static std::unique_ptr<RsaKey> make(AlgorithmId algorithm, ossl::Pkey key);
  // A digest-sign context set up with the kind's hash and padding.
  Result<ossl::MdCtx, std::string> context(bool for_signing) const;

  AlgorithmId algorithm_;
  ossl::Pkey key_;
  std::size_t modulus_size_;  // bytes
};

class Rsa2048 final : public RsaKey {
 public:
  Rsa2048(ossl::Pkey key, std::size_t modulus_size) : RsaKey(AlgorithmId::Rsa2048, std::move(key), modulus_size) {}
};

class Rsa3072 final : public RsaKey {
 public:
  Rsa3072(ossl::Pkey key, std::size_t modulus_size) : RsaKey(AlgorithmId::Rsa3072, std::move(key), modulus_size) {}
};

class Rsa4096 final : public RsaKey {
 public:
  Rsa4096(ossl::Pkey key, std::size_t modulus_size) : RsaKey(AlgorithmId::Rsa4096, std::move(key), modulus_size) {}
};

class Rsa3072Pss final : public RsaKey {
 public:
  Rsa3072Pss(ossl::Pkey key, std::size_t modulus_size)
      : RsaKey(AlgorithmId::Rsa3072Pss, std::move(key), modulus_size) {}
};

class Rsa4096Pss final : public RsaKey {
 public:
  Rsa4096Pss(ossl::Pkey key, std::size_t modulus_size)
      : RsaKey(AlgorithmId::Rsa4096Pss, std::move(key), modulus_size) {}
};

}  // namespace grelk::core
