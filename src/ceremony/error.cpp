#include "ceremony/error.h"

#include "core/debug_text.h"

namespace grelk::ceremony {
namespace {

struct VariantText {
  const char* name;
  const char* prefix;  // display text before the carried text; whole text of unit variants
};

// Indexed by Kind.
constexpr VariantText kTexts[] = {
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
    {"CeremonyExpired", "Ceremony expired"},
    {"InsufficientApprovals", "Insufficient approvals: "},
    {"WitnessRequired", "Witness required"},
    {"Hsm", "HSM error: "},
    {"Io", "IO error: "},
    {"Core", "Core error: "},
    {"Database", "Database error: "},
    {"Crypto", "Crypto error: "},
    {"FeatureDisabled", "Feature not enabled: "},
    {"AuditLog", "Audit log error: "},
    {"AuditLogCorrupted", "Audit log corrupted at entry "},
};

}  // namespace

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

Error Error::audit_log_corrupted(std::uint64_t entry, std::string expected, std::string actual) {
  Error e(Kind::AuditLogCorrupted, std::move(expected));
  e.number_ = entry;
  e.actual_ = std::move(actual);
  return e;
}

std::string Error::message() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::CeremonyExpired:
    case Kind::WitnessRequired:
      return t.prefix;
    case Kind::InsufficientApprovals:
      return std::string(t.prefix) + "need " + std::to_string(required_) + ", have " + std::to_string(current_);
    case Kind::Core:
      return t.prefix + core_->message();
    case Kind::AuditLogCorrupted:
      return t.prefix + std::to_string(number_) + ": expected hash " + text_ + ", got " + actual_;
    default:
      return t.prefix + text_;
  }
}

std::string Error::debug() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::CeremonyExpired:
    case Kind::WitnessRequired:
      return t.name;
    case Kind::InsufficientApprovals:
      return "InsufficientApprovals { required: " + std::to_string(required_) +
             ", current: " + std::to_string(current_) + " }";
    case Kind::Core:
      return "Core(" + core_->debug() + ")";
    case Kind::AuditLogCorrupted:
      return "AuditLogCorrupted { entry: " + std::to_string(number_) + ", expected: " + debug_quote(text_) +
             ", actual: " + debug_quote(actual_) + " }";
    default:
      return std::string(t.name) + "(" + debug_quote(text_) + ")";
  }
}

}  // namespace grelk::ceremony
