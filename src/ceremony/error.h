#pragma once
// The failure of the key-ceremony layer. Every variant has a fixed display
// text; the shell shows it and never looks inside.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/variant_error.h"

namespace grelk::ceremony {

// The order is part of the type.
enum class ErrorKind {
  InvalidFormat,
  Encoding,
  Decoding,
  InvalidPlan,
  SignatureVerification,
  Encryption,
  Decryption,
  KeyDerivation,
  PreconditionFailed,
  StepFailed,
  ValidationFailed,
  InvalidState,
  CeremonyAborted,
  CeremonyExpired,
  InsufficientApprovals,
  WitnessRequired,
  Hsm,
  Io,
  Core,
  Database,
  Crypto,
  FeatureDisabled,
  AuditLog,
  AuditLogCorrupted,
};

class Error : public VariantError<Error, ErrorKind> {
 public:
  static Error invalid_format(std::string text) { return {Kind::InvalidFormat, std::move(text)}; }
  static Error encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
  static Error decoding(std::string text) { return {Kind::Decoding, std::move(text)}; }
  static Error invalid_plan(std::string text) { return {Kind::InvalidPlan, std::move(text)}; }
  static Error signature_verification(std::string text) { return {Kind::SignatureVerification, std::move(text)}; }
  static Error encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }
  static Error decryption(std::string text) { return {Kind::Decryption, std::move(text)}; }
  static Error key_derivation(std::string text) { return {Kind::KeyDerivation, std::move(text)}; }
  static Error precondition_failed(std::string text) { return {Kind::PreconditionFailed, std::move(text)}; }
  static Error step_failed(std::string text) { return {Kind::StepFailed, std::move(text)}; }
  static Error validation_failed(std::string text) { return {Kind::ValidationFailed, std::move(text)}; }
  static Error invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
  static Error ceremony_aborted(std::string text) { return {Kind::CeremonyAborted, std::move(text)}; }
  static Error ceremony_expired() { return {Kind::CeremonyExpired, {}}; }
  static Error insufficient_approvals(std::uint8_t required, std::uint8_t current);
  static Error witness_required() { return {Kind::WitnessRequired, {}}; }
  static Error hsm(std::string text) { return {Kind::Hsm, std::move(text)}; }
  static Error io(std::string text) { return {Kind::Io, std::move(text)}; }
  static Error core(core::Error error);
  static Error database(std::string text) { return {Kind::Database, std::move(text)}; }
  static Error crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
  static Error feature_disabled(std::string text) { return {Kind::FeatureDisabled, std::move(text)}; }
  static Error audit_log(std::string text) { return {Kind::AuditLog, std::move(text)}; }
  static Error audit_log_corrupted(std::uint64_t entry, std::string expected, std::string actual);

  // text() is `expected` of AuditLogCorrupted.
  // message(): "Invalid ceremony format: {}", "Insufficient approvals: need 2, have 1", ...
  // debug(): InvalidFormat("..."), CeremonyExpired, InsufficientApprovals { required: 2, current: 1 },
  // Core(<the core error's diagnostic form>).

  // The wrapped core error of Core; nothing for every other variant.
  const std::optional<core::Error>& cause() const { return core_; }

 private:
  friend VariantError;
  static const VariantText kVariants[];

  Error(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::string actual_;
  std::uint64_t number_ = 0;   // entry of AuditLogCorrupted
  std::uint8_t required_ = 0;  // InsufficientApprovals
  std::uint8_t current_ = 0;
  std::optional<core::Error> core_;
};

}  // namespace grelk::ceremony
