/*
 * Error is one failure value, an ErrorKind plus a text, built on VariantError<Error, ErrorKind>.
 * Each kind has its own static factory, and the constructor is private, so a value is always made
 * through a factory. Kinds whose factory takes no argument get an empty text. AlgorithmMismatch
 * also stores the actual algorithm, and Io stores the wrapped IoError with an empty text. The
 * display table and the own_message and own_debug hooks are private; friendship gives VariantError
 * access to them.
 */
#pragma once
// The failure of every operation of the key and certificate core and of the
// CA engine. Callers match on kind(), never on the text.

#include <optional>
#include <string>

#include "core/io_error.h"
#include "core/variant_error.h"

namespace grelk::core {

// The kinds are listed in the same order as the rows of Error::kVariants in error.cpp.
enum class ErrorKind {
  KeyGeneration,
  InvalidKey,
  InvalidSignature,
  SigningError,
  RandomError,
  Encoding,
  Decoding,
  InvalidCsr,
  InvalidCertificate,
  CaNotInitialized,
  CaAlreadyInitialized,
  CertificateExpired,
  CertificateNotYetValid,
  CertificateRevoked,
  AlgorithmMismatch,
  UnsupportedAlgorithm,
  PolicyViolation,
  Storage,
  SerialExhausted,
  Extension,
  NameConstraint,
  PathLengthExceeded,
  FipsViolation,
  Io,
  Der,
  OutOfMemory,
};

class Error : public VariantError<Error, ErrorKind> {
 public:
  static Error key_generation(std::string text) { return {Kind::KeyGeneration, std::move(text)}; }
  static Error invalid_key(std::string text) { return {Kind::InvalidKey, std::move(text)}; }
  static Error invalid_signature(std::string text) { return {Kind::InvalidSignature, std::move(text)}; }
  static Error signing_error(std::string text) { return {Kind::SigningError, std::move(text)}; }
  static Error random_error(std::string text) { return {Kind::RandomError, std::move(text)}; }
  static Error encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
  static Error decoding(std::string text) { return {Kind::Decoding, std::move(text)}; }
  static Error invalid_csr(std::string text) { return {Kind::InvalidCsr, std::move(text)}; }
  static Error invalid_certificate(std::string text) { return {Kind::InvalidCertificate, std::move(text)}; }
  // These kinds carry no detail: the text is empty.
  static Error ca_not_initialized() { return {Kind::CaNotInitialized, {}}; }
  static Error ca_already_initialized() { return {Kind::CaAlreadyInitialized, {}}; }
  static Error certificate_expired() { return {Kind::CertificateExpired, {}}; }
  static Error certificate_not_yet_valid() { return {Kind::CertificateNotYetValid, {}}; }
  static Error certificate_revoked() { return {Kind::CertificateRevoked, {}}; }
  // `expected` becomes text(), and `got` is stored separately for got().
  static Error algorithm_mismatch(std::string expected, std::string got);
  static Error unsupported_algorithm(std::string text) { return {Kind::UnsupportedAlgorithm, std::move(text)}; }
  static Error policy_violation(std::string text) { return {Kind::PolicyViolation, std::move(text)}; }
  static Error storage(std::string text) { return {Kind::Storage, std::move(text)}; }
  static Error serial_exhausted() { return {Kind::SerialExhausted, {}}; }
  static Error extension(std::string text) { return {Kind::Extension, std::move(text)}; }
  static Error name_constraint(std::string text) { return {Kind::NameConstraint, std::move(text)}; }
  static Error path_length_exceeded() { return {Kind::PathLengthExceeded, {}}; }
  static Error fips_violation(std::string text) { return {Kind::FipsViolation, std::move(text)}; }
  // The text is empty; all detail lives in the stored IoError.
  static Error io(IoError error);
  static Error der(std::string text) { return {Kind::Der, std::move(text)}; }
  static Error out_of_memory() { return {Kind::OutOfMemory, {}}; }

  // text() is the `expected` text of AlgorithmMismatch.
  const std::string& got() const { return got_; }

  // The wrapped I/O error of Io; nothing for every other variant.
  const std::optional<IoError>& cause() const { return io_; }

 private:
  // Friendship gives the base access to kVariants, the private constructor and the two own_ hooks.
  friend VariantError;
  static const VariantText kVariants[];

  // Private, so callers cannot pair a kind with an arbitrary text outside the factories.
  Error(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  // Empty for every kind except AlgorithmMismatch.
  std::string got_;
  // Set only by io(), so it holds a value exactly when the kind is Io.
  std::optional<IoError> io_;
};

}  // namespace grelk::core
