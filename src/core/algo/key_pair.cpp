#include "core/algo/key_pair.h"

#include <algorithm>

#include "core/algo/ecdsa.h"
#include "core/algo/ed25519.h"
#include "core/algo/rsa.h"
#include "core/encoding/pem.h"
#include "core/memory_told.h"

namespace grelk::core {
namespace {

constexpr std::string_view kEncryptedDer =
    "Encrypted PKCS#8 (EncryptedPrivateKeyInfo per RFC 5958 \u00a73) is not supported. "
    "Please decrypt the key first (e.g., openssl pkey -in key.pem -out decrypted.pem)";
constexpr std::string_view kEncryptedPem =
    "Encrypted PKCS#8 detected. Use from_encrypted_pem() with a password, or decrypt first "
    "(e.g., openssl pkey -in key.pem -out decrypted.pem)";

// 1.2.840.113549.1.5: the arc of every PKCS#5 scheme (PBES1, PBES2, PBKDF2).
constexpr std::uint8_t kPkcs5Arc[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05};

// Cheap looks at the outer bytes before any decoding, so that an encrypted
// key is named as such instead of failing as a malformed one.
Result<void, Error> precheck(ByteView der) {
  if (der.size() < 5 || der[0] != 0x30) return {};
  std::size_t header = 2;
  if (der[1] & 0x80) {
    const std::size_t count = der[1] & 0x7f;
    if (count == 0 || count >= 4) return unexpected(Error::encoding("invalid DER length encoding"));
    header += count;
  }
  // An EncryptedPrivateKeyInfo opens with the SEQUENCE of its encryption
  // algorithm, an unencrypted key with its INTEGER version.
  if (header < der.size() && der[header] == 0x30) {
    ByteView window = der.subspan(header, std::min<std::size_t>(30, der.size() - header));
    if (std::search(window.begin(), window.end(), std::begin(kPkcs5Arc), std::end(kPkcs5Arc)) != window.end()) {
      return unexpected(Error::encoding(std::string(kEncryptedDer)));
    }
  }
  return {};
}

}  // namespace

Result<KeyPair, Error> KeyPair::generate(AlgorithmId algorithm) {
  return told_out_of_memory([&]() -> Result<KeyPair, Error> {
    switch (algorithm) {
      case AlgorithmId::Ed25519:
        return KeyPair(GRELK_TRY(Ed25519::generate()));
      case AlgorithmId::EcdsaP256:
      case AlgorithmId::EcdsaP384:
        return KeyPair(GRELK_TRY(EcdsaKey::generate(algorithm)));
      default:
        return KeyPair(GRELK_TRY(RsaKey::generate(algorithm)));
    }
  });
}

Result<KeyPair, Error> KeyPair::from_pkcs8_der(ByteView der, AlgorithmId expected) {
  return told_out_of_memory([&]() -> Result<KeyPair, Error> {
    GRELK_TRY_VOID(precheck(der));
    switch (expected) {
      case AlgorithmId::Ed25519:
        return KeyPair(GRELK_TRY(Ed25519::from_pkcs8(der)));
      case AlgorithmId::EcdsaP256:
      case AlgorithmId::EcdsaP384:
        return KeyPair(GRELK_TRY(EcdsaKey::from_pkcs8(der, expected)));
      default:
        return KeyPair(GRELK_TRY(RsaKey::from_pkcs8(der, expected)));
    }
  });
}

Result<KeyPair, Error> KeyPair::from_pem(std::string_view pem, AlgorithmId expected) {
  return told_out_of_memory([&]() -> Result<KeyPair, Error> {
    pem::ParseResult parsed = pem::parse_first(pem);
    // The decoded bytes are a private key: wiped whatever happens below.
    struct Wipe {
      pem::ParseResult& parsed;
      ~Wipe() {
        for (auto& block : parsed.blocks) OPENSSL_cleanse(block.der.data(), block.der.size());
      }
    } wipe{parsed};
    if (!parsed.error.empty()) return unexpected(Error::encoding("Invalid PEM: " + parsed.error));
    if (parsed.blocks.empty()) return unexpected(Error::encoding("Invalid PEM: no PEM block found"));
    const pem::Block& block = parsed.blocks.front();
    if (block.label == "ENCRYPTED PRIVATE KEY") return unexpected(Error::encoding(std::string(kEncryptedPem)));
    // Other private-key labels (RSA PRIVATE KEY, EC PRIVATE KEY, ...) are read as
    // PKCS#8 too; their PKCS#1 or SEC1 bodies then fail to decode as such.
    const bool private_key =
        block.label.find("PRIVATE KEY") != std::string::npos || block.label.find("SIGNING KEY") != std::string::npos;
    if (!private_key) {
      return unexpected(Error::encoding("Invalid PEM tag: expected PRIVATE KEY, got " + block.label));
    }
    return from_pkcs8_der(block.der, expected);
  });
}

Result<Bytes, Error> KeyPair::sign(ByteView data) const {
  return told_out_of_memory([&] { return key_->sign(data); });
}

Result<bool, Error> KeyPair::verify(ByteView data, ByteView signature) const {
  return told_out_of_memory([&] { return key_->verify(data, signature); });
}

Result<SecretBytes, Error> KeyPair::private_key_der() const {
  return told_out_of_memory([&] { return key_->private_key_der(); });
}

Result<SecretString, Error> KeyPair::private_key_pem() const {
  return told_out_of_memory([&] { return key_->private_key_pem(); });
}

Result<Bytes, Error> KeyPair::public_key_der() const {
  return told_out_of_memory([&] { return key_->public_key_der(); });
}

Result<std::string, Error> KeyPair::public_key_pem() const {
  return told_out_of_memory([&] { return key_->public_key_pem(); });
}

}  // namespace grelk::core
