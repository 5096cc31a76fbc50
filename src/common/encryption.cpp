/*
 * Seals and opens passphrase-encrypted containers with AES-256-GCM through OpenSSL's EVP
 * interface. The current layout is magic, a 16-byte salt, a 12-byte nonce, then ciphertext and a
 * 16-byte tag, with the key coming from Argon2id over the passphrase and that salt. A legacy
 * layout of its own magic and a nonce, with no salt, can still be opened; its key is the SHA-256
 * of the passphrase. encrypt_data writes only the current layout, while decrypt_data picks the
 * layout by its magic, and both decrypt paths end in open_gcm, which checks the tag before
 * returning plaintext.
 */
#include "common/encryption.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "core/algo/digests.h"
#include "core/log.h"
#include "core/ossl.h"

namespace grelk::common {
namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// Ciphertext starts at this offset and the tag follows it, so a current container is at least
// kHeaderSize + kTagSize bytes.
constexpr std::size_t kHeaderSize = kContainerMagic.size() + kSaltSize + kNonceSize;             // 39
constexpr std::size_t kLegacyHeaderSize = kLegacyContainerMagic.size() + kNonceSize;             // 21

// Salts come straight from the kernel's source, not from a user-space generator.
Result<void, Error> os_random(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling from the offset
    // reached; an interrupted call is retried.
    ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::encryption("Random source failed: " + IoError::last().message()));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// EVP counts lengths in int: a large archive goes through in pieces, so that
// no byte past 2 GiB is left out of the ciphertext or its tag. GCM is a
// stream mode, so every piece yields as many bytes as it takes.
bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, std::uint8_t* out) {
  // A 1 GiB piece stays below INT_MAX, so the cast to int below cannot overflow; 3.5 GiB goes
  // through as 1, 1, 1 and 0.5 GiB.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!in.empty()) {
    const ByteView piece = in.first(std::min(in.size(), kPiece));
    int len = 0;
    const int n = static_cast<int>(piece.size());
    const int rc = encrypt ? EVP_EncryptUpdate(ctx, out, &len, piece.data(), n)
                           : EVP_DecryptUpdate(ctx, out, &len, piece.data(), n);
    // Any len other than n counts as failure, since out advances by exactly the bytes taken.
    if (rc != 1 || len != n) return false;
    out += len;
    in = in.subspan(piece.size());
  }
  return true;
}

Result<SecretBytes, Error> open_gcm(ByteView key, ByteView nonce, ByteView sealed) {
  auto fail = [](std::string reason) { return unexpected(Error::decryption("Decryption failed: " + reason)); };
  // Anything shorter cannot hold the tag; an empty ciphertext with a valid tag still opens to an
  // empty buffer.
  if (sealed.size() < kTagSize) return fail("ciphertext shorter than the authentication tag");
  ByteView ciphertext = sealed.first(sealed.size() - kTagSize);
  ByteView tag = sealed.last(kTagSize);

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes plain(ciphertext.size());
  int final_len = 0;
  // The IV length is set before the key and nonce are given, and the expected tag is set before
  // the final call that checks it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      !gcm_update(ctx.get(), false, ciphertext, plain.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return fail(ossl::last_error());
  }
  // GCM's final call writes nothing, so any output or a failed check counts as a tag mismatch; the
  // plaintext is returned only after this passes.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + plain.size(), &final_len) != 1 || final_len != 0) {
    return fail("authentication tag mismatch");
  }
  return plain;
}

}  // namespace

// Tests only the legacy magic, and decrypt_data relies on it before telling current from legacy,
// so a current container passes only if it also starts with the legacy magic.
bool is_encrypted_container(ByteView data) {
  return data.size() >= kLegacyContainerMagic.size() &&
         as_text(data.first(kLegacyContainerMagic.size())) == kLegacyContainerMagic;
}

// Argon2id with 3 passes over 65536 KiB (64 MiB) in 4 lanes and a 32-byte output; changing any of
// these gives a different key, and existing current containers then fail the tag check.
Result<SecretBytes, Error> derive_key(std::string_view passphrase, ByteView salt) {
  SecretBytes key(kKeySize);
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = kKeySize;
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(passphrase.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = 3;
  ctx.m_cost = 65536;  // KiB
  ctx.lanes = 4;
  ctx.threads = 1;  // the lanes are filled on the caller's thread
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    key.clear();
    return unexpected(Error::key_derivation(std::string("Argon2 hash: ") + argon2_error_message(rc)));
  }
  return key;
}

// The output is sized up front as header, ciphertext of the plaintext's length, then tag; 100
// bytes of plaintext give 39 + 100 + 16 = 155 bytes.
Result<Bytes, Error> encrypt_data(ByteView plaintext, std::string_view passphrase) {
  Bytes out(kHeaderSize + plaintext.size() + kTagSize);
  std::uint8_t* salt = out.data() + kContainerMagic.size();
  std::uint8_t* nonce = salt + kSaltSize;
  std::copy(kContainerMagic.begin(), kContainerMagic.end(), out.begin());
  // A fresh salt for each container gives each one a different key even under the same passphrase;
  // the nonce then comes from OpenSSL's generator.
  GRELK_TRY_VOID(os_random(salt, kSaltSize));
  SecretBytes key = GRELK_TRY(derive_key(passphrase, ByteView(salt, kSaltSize)));
  if (RAND_bytes(nonce, kNonceSize) != 1) {
    return unexpected(Error::encryption("Encryption failed: " + ossl::last_error()));
  }

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::uint8_t* body = out.data() + kHeaderSize;
  int final_len = 0;
  // The tag is fetched only after the final call and is written directly after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      !gcm_update(ctx.get(), true, plaintext, body) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plaintext.size()) != 1) {
    return unexpected(Error::encryption("Encryption failed: " + ossl::last_error()));
  }
  return out;
}

Result<SecretBytes, Error> decrypt_data(ByteView data, std::optional<std::string_view> passphrase) {
  // A missing passphrase is rejected before the format is looked at.
  if (!passphrase) return unexpected(Error::decryption("Passphrase required for decryption"));
  if (!is_encrypted_container(data)) return unexpected(Error::decryption("Invalid encrypted data format"));

  const bool current = data.size() >= kContainerMagic.size() &&
                       as_text(data.first(kContainerMagic.size())) == kContainerMagic;
  if (current) {
    // Only the header length is checked here; open_gcm then rejects anything with fewer than 16
    // bytes after the header.
    if (data.size() < kHeaderSize) return unexpected(Error::decryption("Encrypted data too short"));
    ByteView salt = data.subspan(kContainerMagic.size(), kSaltSize);
    SecretBytes key = GRELK_TRY(derive_key(*passphrase, salt));
    // The nonce sits right after the salt, and everything past the header is ciphertext followed
    // by the tag.
    return open_gcm(key.view(), data.subspan(kContainerMagic.size() + kSaltSize, kNonceSize),
                    data.subspan(kHeaderSize));
  }

  if (data.size() < kLegacyHeaderSize) return unexpected(Error::decryption("Encrypted data too short"));
  log::warn("grelk_common::backup",
            "Decrypting legacy v1 backup — re-encrypt with current version for stronger key derivation");
  // The legacy key is the plain SHA-256 digest of the passphrase, written straight into the key
  // buffer.
  SecretBytes key(core::kSha256Size);
  if (auto digest = core::sha256_into(as_bytes(*passphrase), std::span<std::uint8_t, core::kSha256Size>(
                                                                  key.data(), core::kSha256Size));
      !digest) {
    return unexpected(Error::key_derivation(digest.error().text()));
  }
  // Legacy layout: magic, nonce, then ciphertext and tag.
  return open_gcm(key.view(), data.subspan(kLegacyContainerMagic.size(), kNonceSize),
                  data.subspan(kLegacyHeaderSize));
}

}  // namespace grelk::common
