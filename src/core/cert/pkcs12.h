#pragma once
// PKCS#12 (PFX) files holding one private key with its certificate chain, in
// the form browsers and operating systems import:
//
//   - the certificates (the key's own first, then the chain in the order
//     given) in one encrypted safe, the key in a shrouded key bag;
//   - the key's certificate and the key bag carry the friendly name and the
//     local key id, SHA-256 of the certificate's DER;
//   - every encryption is PBES2: PBKDF2 with HMAC-SHA-256, 10000 iterations,
//     a fresh 32-byte salt, AES-256-CBC with a fresh IV;
//   - the MAC is HMAC-SHA-256 keyed by the PKCS#12 key derivation with
//     SHA-256, 10000 iterations, a fresh 32-byte salt.
//
// OpenSSL's one-call writer (PKCS12_create) cannot give these settings (its
// MAC salt is 8 bytes), so the bags are put together here.
//
//   Bytes pfx = GRELK_TRY(encode_pkcs12(key_der.view(), certificate, {&ca, 1}, "host.example", password));
//
// Two calls with the same inputs give different bytes (fresh salts and IVs).

#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/cert/certificate.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// The entry's name when the caller gives none.
inline constexpr std::string_view kDefaultPkcs12FriendlyName = "certificate";

// `private_key` is unencrypted PKCS#8 DER (version 1, or version 2 with the
// public key, which is written as version 1: OpenSSL 3.0 and the importers
// built on it read no other). The key is not checked against the certificate.
// Fails with Error::Encoding: "PKCS#8: ..." for a key that is not one
// PrivateKeyInfo, or OpenSSL's text.
Result<Bytes, Error> encode_pkcs12(ByteView private_key, const Certificate& certificate,
                                   std::span<const Certificate> chain, std::optional<std::string_view> friendly_name,
                                   std::string_view password);

}  // namespace grelk::core
