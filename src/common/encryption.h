#pragma once
// The password container of encrypted backups.
//
// Current form, written and read:
//   "GRELK_ENCV2" | salt (16) | nonce (12) | AES-256-GCM ciphertext | tag (16)
// with the key derived from the passphrase by Argon2id (64 MiB, 3 passes,
// 4 lanes, version 0x13) over the salt. No associated data.
//
// Older form, read only: "GRELK_ENC" | nonce (12) | ciphertext | tag, keyed
// by the bare SHA-256 of the passphrase.

#include <optional>
#include <string_view>

#include "common/error.h"
#include "core/bytes.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::common {

inline constexpr std::string_view kContainerMagic = "GRELK_ENCV2";
// The prefix both forms share; whether data is a container is decided by it.
inline constexpr std::string_view kLegacyContainerMagic = "GRELK_ENC";

// True when `data` begins with the prefix shared by both container forms.
bool is_encrypted_container(ByteView data);

// The 32-byte AES key for `passphrase` over a 16-byte salt.
// Failure: KeyDerivation "Argon2 hash: {}".
Result<SecretBytes, Error> derive_key(std::string_view passphrase, ByteView salt);

// Seals `plaintext` in a current-form container under a fresh salt and nonce.
Result<Bytes, Error> encrypt_data(ByteView plaintext, std::string_view passphrase);

// Opens a container of either form, into wiped memory: the plaintext is an
// archive of keys. Failures: Decryption (missing passphrase, bad format, too
// short, failed authentication), KeyDerivation.
Result<SecretBytes, Error> decrypt_data(ByteView data, std::optional<std::string_view> passphrase);

}  // namespace grelk::common
