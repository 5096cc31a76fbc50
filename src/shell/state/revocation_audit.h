#pragma once
// The audit entry of one revocation: what `cert revoke` appends to the state
// directory's audit.log, and what the marker of a revocation holds until the
// entry is there (shell/state/intent.h), so that an entry appended by a
// later shell still names the administrator who revoked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::shell {

struct RevocationAudit {
  std::string serial;         // the shell serial as typed: the entry's target
  std::string reason;         // the reason as typed
  std::string admin_cn;       // the administrator's common name
  std::string admin_serial;   // their certificate's serial, lower-case hexadecimal
  std::string admin_level;    // the level's display text: "Admin", "Super Admin"
  std::string admin_expires;  // their certificate's notAfter: 2027-03-01T12:00:00+00:00

  // "ops-admin (Admin)"
  std::string actor() const;
  // The details object: reason, admin_cn, admin_serial, admin_level,
  // admin_expires, all strings.
  std::string details() const;
};

// Why the entry could not be appended: "Failed to open audit log: ..." when
// the log cannot be opened or read, "Failed to write audit log: ..." when
// the entry cannot be written.
struct AuditFailure {
  std::string text;
};

// Where to look for an entry that is there already: from byte `offset` of
// the log, one dated at or after `revoked_at` (the revocation's own time).
struct EarlierEntry {
  std::int64_t offset = 0;
  core::UtcDateTime revoked_at;
};

// What append_revocation_audit did.
struct AuditAppend {
  bool appended = true;  // false: the entry was there already
  // The size of the log found, when it was shorter than the offset of
  // `unless`: another log than the one the revocation began with, searched
  // whole.
  std::optional<std::int64_t> shorter_log;
};

// Appends the entry to audit.log in the state directory (opened under the
// owner rule of common/state_entries.h; created when missing; anything but
// a regular file refused). With `unless`, only when the log holds no
// certificate_revoked entry for the serial there (anywhere in it, when the
// file opened is shorter than that offset).
Result<AuditAppend, AuditFailure> append_revocation_audit(const std::filesystem::path& state_dir,
                                                   const RevocationAudit& audit,
                                                   const std::optional<EarlierEntry>& unless = std::nullopt);

// The size of audit.log in the state directory now (0 when there is none,
// or anything but a regular file stands there):
// where the entry of a revocation begun now will begin, at the earliest.
std::int64_t audit_log_size(const std::filesystem::path& state_dir);

}  // namespace grelk::shell
