/*
 * Holds an Ed25519 key as its 32-byte seed, the public key that OpenSSL derives from it, and an
 * EVP_PKEY used for signing and verifying. generate draws a fresh seed; from_pkcs8 accepts only an
 * exact RFC 8410 layout and checks any stored public key against the seed. Both go through
 * from_seed. The DER exports are built by joining fixed prefixes with the seed and public key, so
 * a private export always carries the public key.
 */
#include "core/algo/ed25519.h"

#include <openssl/rand.h>

#include <algorithm>

#include "core/algo/pkcs8.h"
#include "core/encoding/pem.h"

namespace grelk::core {
namespace {

constexpr std::string_view kOid = "1.3.101.112";
constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;

// OneAsymmetricKey v2 up to the seed: SEQUENCE (81 bytes), version 1,
// AlgorithmIdentifier without parameters, OCTET STRING { OCTET STRING (32) }.
constexpr std::uint8_t kPkcs8Head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// [1] IMPLICIT BIT STRING, no unused bits, 32 bytes of public key.
constexpr std::uint8_t kPkcs8PublicKeyHead[] = {0x81, 0x21, 0x00};
// SubjectPublicKeyInfo prefix, which must be followed by exactly 32 public key bytes.
constexpr std::uint8_t kSpkiHead[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

Error decode_error(std::string_view text) { return Error::invalid_key("Ed25519 PKCS#8 decode: " + std::string(text)); }

}  // namespace

// OpenSSL derives the public key from the seed; anything other than 32 bytes back is an error.
Result<std::unique_ptr<Ed25519>, std::string> Ed25519::from_seed(SecretBytes seed) {
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return unexpected(ossl::last_error());
  std::array<std::uint8_t, 32> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    return unexpected(ossl::last_error());
  }
  return std::unique_ptr<Ed25519>(new Ed25519(std::move(seed), public_key, std::move(key)));
}

Result<std::unique_ptr<Ed25519>, Error> Ed25519::generate() {
  SecretBytes seed(kSeedSize);
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return unexpected(Error::random_error(ossl::last_error()));
  }
  auto key = from_seed(std::move(seed));
  if (!key) return unexpected(Error::key_generation("Ed25519: " + key.error()));
  return std::move(key).value();
}

Result<std::unique_ptr<Ed25519>, Error> Ed25519::from_pkcs8(ByteView der) {
  auto parsed = pkcs8::parse(der);
  if (!parsed) return unexpected(decode_error(parsed.error()));
  const pkcs8::PrivateKeyInfo& info = *parsed;
  if (info.algorithm != kOid) return unexpected(decode_error(pkcs8::unknown_algorithm(kOid)));
  // Any parameters at all are rejected, since the Ed25519 AlgorithmIdentifier has none.
  if (info.parameters) return unexpected(decode_error(pkcs8::kParametersMalformed));
  // CurvePrivateKey ::= OCTET STRING (RFC 8410), holding the 32-byte seed.
  const ByteView inner = info.private_key;
  // The inner key must be exactly 34 bytes: OCTET STRING tag, length 32, seed. A 31- or 33-byte
  // seed, or a long-form length, fails here.
  if (inner.size() != 2 + kSeedSize || inner[0] != 0x04 || inner[1] != kSeedSize) {
    return unexpected(decode_error(pkcs8::kKeyMalformed));
  }
  auto key = from_seed(SecretBytes(inner.subspan(2)));
  if (!key) return unexpected(decode_error(pkcs8::kKeyMalformed));
  if (info.public_key) {
    // The stored public key must be the seed's own: a mismatched pair would
    // sign with one key and advertise another.
    const ByteView bits = info.public_key->content;
    // The content must be 33 bytes: a zero unused-bits byte, then the 32-byte key.
    if (bits.size() != 1 + 32 || bits[0] != 0 ||
        !std::equal(bits.begin() + 1, bits.end(), (*key)->public_key_.begin())) {
      return unexpected(decode_error(pkcs8::kKeyMalformed));
    }
  }
  return std::move(key).value();
}

// No digest is passed because Ed25519 hashes the message itself, which also means it signs in one
// shot over the whole input.
Result<Bytes, Error> Ed25519::sign(ByteView data) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(kSignatureSize);
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1 || length != kSignatureSize) {
    return unexpected(Error::signing_error("Ed25519: " + ossl::last_error()));
  }
  return signature;
}

Result<bool, Error> Ed25519::verify(ByteView data, ByteView signature) const {
  // A signature of the wrong length is an error rather than false.
  if (signature.size() != kSignatureSize) {
    return unexpected(Error::invalid_signature("Ed25519 sig decode: signature error"));
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  bool valid = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  if (!valid) ossl::last_error();  // clears the queue
  return valid;
}

// Always the same length, with the public key after the seed. It is built in SecretBytes because
// it contains the seed.
Result<SecretBytes, Error> Ed25519::private_key_der() const {
  SecretBytes der;
  der.append(kPkcs8Head);
  der.append(seed_.view());
  der.append(kPkcs8PublicKeyHead);
  der.append(public_key_);
  return der;
}

// Only the PEM wrapping is delegated; the DER comes from private_key_der.
Result<SecretString, Error> Ed25519::private_key_pem() const {
  SecretBytes der = GRELK_TRY(private_key_der());
  return pkcs8::private_key_pem(der.view());
}

// The prefix followed by the 32-byte key, with no OpenSSL encoder involved.
Result<Bytes, Error> Ed25519::public_key_der() const {
  Bytes der(std::begin(kSpkiHead), std::end(kSpkiHead));
  append(der, public_key_);
  return der;
}

Result<std::string, Error> Ed25519::public_key_pem() const {
  Bytes der = GRELK_TRY(public_key_der());
  return pem::encode("PUBLIC KEY", der, pem::LineStyle::kKey);
}

std::string_view Ed25519::oid() const { return kOid; }

}  // namespace grelk::core
