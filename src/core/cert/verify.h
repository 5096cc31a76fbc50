#pragma once
// Signature checks for the seven schemes a certificate request may be signed
// with. Each returns true when the signature verifies, false when it is well
// formed but does not verify, and an Error when the key or the signature
// cannot be used: key problems are InvalidCertificate, signature-format
// problems InvalidSignature. The message is the signed data itself; each
// verifier hashes it.

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// Hash of an RSASSA-PSS check; MGF1 uses the same hash and the salt is as long
// as the hash.
enum class PssHash : std::uint8_t {
  Sha256 = 0,
  Sha384 = 1,
  Sha512 = 2,
};

// Raw 32-byte public key.
Result<bool, Error> verify_ed25519_sig(ByteView public_key, ByteView message, ByteView signature);

// SEC1 point (compressed or uncompressed); DER ECDSA-Sig-Value.
Result<bool, Error> verify_ecdsa_p256_sig(ByteView public_key, ByteView message, ByteView signature);
Result<bool, Error> verify_ecdsa_p384_sig(ByteView public_key, ByteView message, ByteView signature);

// DER SubjectPublicKeyInfo with rsaEncryption; RSASSA-PKCS1-v1_5.
Result<bool, Error> verify_rsa_pkcs1_sha256_sig(ByteView public_key, ByteView message, ByteView signature);
Result<bool, Error> verify_rsa_pkcs1_sha384_sig(ByteView public_key, ByteView message, ByteView signature);
Result<bool, Error> verify_rsa_pkcs1_sha512_sig(ByteView public_key, ByteView message, ByteView signature);

// DER SubjectPublicKeyInfo with rsaEncryption; RSASSA-PSS with the salt length
// fixed to the hash length (any other salt length yields false).
Result<bool, Error> verify_rsa_pss_sig(ByteView public_key, ByteView message, ByteView signature,
                                       PssHash hash);

}  // namespace grelk::core
