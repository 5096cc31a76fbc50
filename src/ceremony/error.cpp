/*
 * Supplies the name and display prefix of each ceremony error variant, and builds and formats the
 * three variants that carry more than a single text: InsufficientApprovals with two counts, Core
 * wrapping a core error, and AuditLogCorrupted with an entry number and two hashes. own_message
 * and own_debug answer only for these three and return nullopt for every other variant.
 */
#include "ceremony/error.h"

namespace grelk::ceremony {

// One entry for each ErrorKind, in enum order. The entries marked true are shown with nothing
// after their text, as CeremonyExpired and WitnessRequired are in the test.
const VariantText Error::kVariants[] = {
    {"InvalidFormat", "Invalid ceremony format: "},
    {"Encoding", "Encoding error: "},
    {"Decoding", "Decoding error: "},
    {"InvalidPlan", "Invalid plan: "},
    {"SignatureVerification", "Signature verification failed: "},
    {"Encryption", "Encryption error: "},
    {"Decryption", "Decryption error: "},
    {"KeyDerivation", "Key derivation error: "},
    {"PreconditionFailed", "Precondition failed: "},
    {"StepFailed", "Step execution failed: "},
    {"ValidationFailed", "Validation failed: "},
    {"InvalidState", "Invalid state: "},
    {"CeremonyAborted", "Ceremony aborted: "},
    {"CeremonyExpired", "Ceremony expired", true},
    {"InsufficientApprovals", "Insufficient approvals: "},
    {"WitnessRequired", "Witness required", true},
    {"Hsm", "HSM error: "},
    {"Io", "IO error: "},
    {"Core", "Core error: "},
    {"Database", "Database error: "},
    {"Crypto", "Crypto error: "},
    {"FeatureDisabled", "Feature not enabled: "},
    {"AuditLog", "Audit log error: "},
    {"AuditLogCorrupted", "Audit log corrupted at entry "},
};

Error Error::insufficient_approvals(std::uint8_t required, std::uint8_t current) {
  Error e(Kind::InsufficientApprovals, {});
  e.required_ = required;
  e.current_ = current;
  return e;
}

Error Error::core(core::Error error) {
  Error e(Kind::Core, {});
  e.core_ = std::move(error);
  return e;
}

// The expected hash is stored as the common text, which is why text() stands for `expected` in the
// formatting below.
Error Error::audit_log_corrupted(std::uint64_t entry, std::string expected, std::string actual) {
  Error e(Kind::AuditLogCorrupted, std::move(expected));
  e.number_ = entry;
  e.actual_ = std::move(actual);
  return e;
}

std::optional<std::string> Error::own_message() const {
  switch (kind()) {
    case Kind::InsufficientApprovals:
      // std::to_string takes the uint8_t counts as integers, so required 2 and current 1 give
      // "need 2, have 1", not control characters.
      return "need " + std::to_string(required_) + ", have " + std::to_string(current_);
    case Kind::Core:
      return core_->message();
    case Kind::AuditLogCorrupted:
      return std::to_string(number_) + ": expected hash " + text() + ", got " + actual_;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Error::own_debug() const {
  switch (kind()) {
    case Kind::InsufficientApprovals:
      return "InsufficientApprovals { required: " + std::to_string(required_) +
             ", current: " + std::to_string(current_) + " }";
    case Kind::Core:
      // The core error's own diagnostic form goes inside the variant name, giving
      // Core(InvalidKey("short")).
      return named(core_->debug());
    case Kind::AuditLogCorrupted:
      return "AuditLogCorrupted { entry: " + std::to_string(number_) + ", expected: " + debug_quote(text()) +
             ", actual: " + debug_quote(actual_) + " }";
    default:
      return std::nullopt;
  }
}

}  // namespace grelk::ceremony
