#pragma once
// One entry of the audit log: its line in the file and its chain hash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/audit/audit_error.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::core {

class AuditAction {
 public:
  enum class Kind : std::uint8_t {
    CertificateIssued,
    CertificateRevoked,
    CertificateRenewed,
    CrlGenerated,
    CrlPublished,
    KeyGenerated,
    KeyImported,
    KeyDestroyed,
    KeyCeremonyStarted,
    KeyCeremonyCompleted,
    CaCreated,
    CaConfigChanged,
    CaDisabled,
    CaEnabled,
    AuthenticationSuccess,
    AuthenticationFailure,
    SessionCreated,
    SessionDestroyed,
    SystemStartup,
    SystemShutdown,
    ConfigChanged,
    BackupCreated,
    BackupRestored,
    Custom,
  };

  // A named action; Kind::Custom here carries an empty text.
  // Implicit, so that a named action is written as its kind.
  AuditAction(Kind kind) : kind_(kind) {}
  static AuditAction custom(std::string text);

  Kind kind() const { return kind_; }
  // The text of a Custom action; empty for the named ones.
  const std::string& text() const { return text_; }

  // How the action is written in the file: "certificate_revoked"; "custom"
  // for Custom, whose text goes in an object around it.
  std::string_view key() const;
  // The diagnostic text that enters the chain hash: the name
  // ("CertificateRevoked"), or Custom("...") with the text as a literal.
  std::string debug() const;

  bool operator==(const AuditAction&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

enum class AuditResult_ : std::uint8_t { Success, Failure, Partial };

// "success", "failure", "partial": the result in the file.
std::string_view result_key(AuditResult_ result);
// "Success", "Failure", "Partial": the result in the chain hash.
std::string_view result_debug(AuditResult_ result);

struct AuditEntry {
  std::uint64_t sequence = 0;
  UtcDateTime timestamp;
  AuditAction action = AuditAction::Kind::Custom;
  std::string actor;
  std::optional<std::string> target;
  AuditResult_ result = AuditResult_::Success;
  // Compact JSON with object members in ascending byte order of their keys,
  // as canonical_details makes it: the text enters the hash as it is.
  std::string details = "null";
  std::string previous_hash;
  std::string hash;
  std::optional<std::string> signature;

  // The bytes the chain hash is taken over (neither hash nor signature).
  std::string hash_input() const;
  // SHA-256 of hash_input, in 64 lower-case hexadecimal digits. Fails with
  // Serialization when the digest cannot be computed (no provider of
  // SHA-256), never with a hash of something else.
  Result<std::string, AuditError> compute_hash() const;
  // The entry's line without its line feed. Fails with Serialization when a
  // text is not valid UTF-8.
  Result<std::string, AuditError> to_json() const;
  // Reads one line of the log: the object form with the keys in any order,
  // or an array of the ten values in field order. Failures are Serialization
  // with the reader's message and position.
  static Result<AuditEntry, AuditError> from_json(std::string_view text);

  bool operator==(const AuditEntry&) const = default;
};

// `json` as an entry's details: compact, members in ascending byte order of
// their keys at every level. Fails with Serialization on text that is not JSON.
Result<std::string, AuditError> canonical_details(std::string_view json);

// A floating-point number as the log writes it: the shortest digits that
// read back to the value, "1.0", "0.001", "1e16", "1.5e-7".
std::string json_float_text(double value);

}  // namespace grelk::core
