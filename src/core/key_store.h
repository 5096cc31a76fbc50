#pragma once
// A store that keeps private keys under text key ids and signs with them
// (a hardware security module or the like). The system holds no store of its
// own; a CA signer can sign through one that is handed to it.

#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "core/variant_error.h"

namespace grelk::core {

enum class KeyStoreErrorKind {
  KeyNotFound,
  KeyAlreadyExists,
  InvalidKeySpec,
  SigningFailed,
  VerificationFailed,
  ConnectionError,
  AuthenticationFailed,
  NotSupported,
  InternalError,
};

// message(): "Key not found: k1"; debug(): KeyNotFound("k1")
class KeyStoreError : public VariantError<KeyStoreError, KeyStoreErrorKind> {
 public:
  static KeyStoreError key_not_found(std::string text) { return {Kind::KeyNotFound, std::move(text)}; }
  static KeyStoreError key_already_exists(std::string text) { return {Kind::KeyAlreadyExists, std::move(text)}; }
  static KeyStoreError invalid_key_spec(std::string text) { return {Kind::InvalidKeySpec, std::move(text)}; }
  static KeyStoreError signing_failed(std::string text) { return {Kind::SigningFailed, std::move(text)}; }
  static KeyStoreError verification_failed(std::string text) { return {Kind::VerificationFailed, std::move(text)}; }
  static KeyStoreError connection_error(std::string text) { return {Kind::ConnectionError, std::move(text)}; }
  static KeyStoreError authentication_failed(std::string text) { return {Kind::AuthenticationFailed, std::move(text)}; }
  static KeyStoreError not_supported(std::string text) { return {Kind::NotSupported, std::move(text)}; }
  static KeyStoreError internal_error(std::string text) { return {Kind::InternalError, std::move(text)}; }

 private:
  friend VariantError;
  static const VariantText kVariants[];

  KeyStoreError(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
};

// Shared between signers through std::shared_ptr; implementations must accept
// calls from any thread that holds the handle.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The signature over `data` exactly as a certificate carries it.
  virtual Result<Bytes, KeyStoreError> sign(const std::string& key_id, ByteView data) = 0;
  // The key's public key as a DER SubjectPublicKeyInfo.
  virtual Result<Bytes, KeyStoreError> public_key(const std::string& key_id) = 0;
};

}  // namespace grelk::core
