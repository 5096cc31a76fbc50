#pragma once
// Internal to the key kinds: the PrivateKeyInfo / OneAsymmetricKey reader
// (RFC 5208, RFC 5958) with the descriptions its failures carry, and the
// encoders that write a key through OpenSSL.

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core::pkcs8 {

inline constexpr std::string_view kParametersMalformed = "PKCS#8 algorithm parameters malformed";
inline constexpr std::string_view kKeyMalformed = "PKCS#8 cryptographic key data malformed";

// "PKCS#8 ASN.1 error: <kind> at DER byte <n>"
std::string asn1_error(const der::DerError& error);
// "public key error: <text>"
std::string public_key_error(std::string_view text);
// "public key error: unknown/unsupported algorithm OID: <expected>"
std::string unknown_algorithm(std::string_view expected_oid);

struct PrivateKeyInfo {
  std::int64_t version = 0;
  std::string algorithm;                   // dotted OID
  std::optional<der::Element> parameters;  // whatever follows the OID
  ByteView private_key;                    // contents of the privateKey OCTET STRING
  std::optional<der::Element> public_key;  // the [1] element of a version 1 key
};

// The structure alone; the algorithm and the key bytes are the caller's to
// check. The input must be one element with nothing after it. Failures carry
// an asn1_error text.
Result<PrivateKeyInfo, std::string> parse(ByteView der);

// The inner key of a PrivateKeyInfo (SEC1 ECPrivateKey, PKCS#1
// RSAPrivateKey): one SEQUENCE filling `der` whose first field is an INTEGER
// version equal to `version`, or `version_error` at that INTEGER. Returns the
// reader positioned after the version. `base` is the offset of `der` in the
// PKCS#8 input, so that error positions refer to the whole input.
Result<der::Reader, der::DerError> open_inner_key(ByteView der, std::size_t base, std::int64_t version,
                                                  const char* version_error);

// PrivateKeyInfo DER of an OpenSSL key (its own encoder, so RSA and EC keys
// come out exactly as `openssl pkcs8 -topk8 -nocrypt` writes them).
Result<SecretBytes, std::string> encode_private_key_info(const EVP_PKEY* key);
// SubjectPublicKeyInfo DER of an OpenSSL key.
Result<Bytes, std::string> encode_public_key_info(const EVP_PKEY* key);

// PEM of a private key, built so that no unwiped copy of it is left behind.
SecretString private_key_pem(ByteView der);

// The four exports of a key that OpenSSL holds (ECDSA and RSA kinds), with
// the failure texts of the key interface.
Result<SecretBytes, Error> export_private_der(const EVP_PKEY* key);
Result<SecretString, Error> export_private_pem(const EVP_PKEY* key);
Result<Bytes, Error> export_public_der(const EVP_PKEY* key);
Result<std::string, Error> export_public_pem(const EVP_PKEY* key);

}  // namespace grelk::core::pkcs8
