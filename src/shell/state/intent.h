#pragma once
// A change of several steps below the state directory (a certificate's or
// CA's files and then its record, a revocation and then its audit entry, a
// CRL record and then its numbered copy, a file replaced through a
// temporary one beside it) is announced in the marker "intent.pending"
// before its first step and the marker is removed after its last. A kill in
// between leaves the marker for the recovery (shell/state/unfinished_changes.h,
// which lists every kind of unfinished change and what becomes of it): the
// next shell that holds the state's lock finishes or undoes the change, so
// that after a kill at any moment the next command finds either nothing
// done or all done. This file is the marker's format and its writer.
//
// The marker is owner-only and of a fixed line form: the kind, then one
// "<key> <value in lower-case hexadecimal>" line per field. Each line is
// on disk before the step it announces begins, so a last line without its
// line feed was cut short by a kill before that step and is ignored.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/safe_files.h"
#include "core/result.h"
#include "shell/state/state_error.h"

namespace grelk::shell {

class ShellState;

// The fields of each kind (a key may repeat where it says so):
// - IssueCertificate: "ca", the issuing CA's id; "serial", once per name
//   tried for the certificate's directory below certs/, the last the one in
//   use; "made", "<device>:<inode>" in decimal, once that directory is made.
//   Undone: certs/<last serial>/ removed by its identity, the CA's counter
//   saved raised past every serial named. Cannot finish: a CA the state
//   does not hold, a serial a record holds, a serial with one between it
//   and the counter that no record of any CA, no entry of certs/ and no
//   name of the marker holds (the reservation and the retries pass over
//   only those).
// - CreateCa: "ca", once per name tried for the CA's directory, the last the
//   one in use; "made" as above. Undone: that directory removed by its
//   identity. Cannot finish: a name `ca init` does not make, a CA recorded.
// - RevokeCertificate: "serial", "reason", "admin_cn", "admin_serial",
//   "admin_level", "admin_expires" (the audit entry's content, see
//   revocation_audit.h) and "audit_size" (audit.log's size before, in
//   decimal; 0 when no regular file stood there). Finished: the entry
//   appended unless the log holds one for the serial dated at or after the
//   revocation, looked for past that size, or in the whole log when it is
//   now shorter (moved away or replaced: a warning says so); the marker
//   stays until then.
// - WriteCrl: "ca", the id the CRL is stored under; "number". Finished:
//   crls/<ca>/crl-<number>.der written again when missing.
// - ReplaceFiles: "in", once per component of the directory below the state
//   directory in which a file is replaced. Finished: the temporary files
//   left there removed (WriteCrl does the same in crls/<ca>/).
enum class IntentKind { IssueCertificate, CreateCa, RevokeCertificate, WriteCrl, ReplaceFiles };

struct IntentField {
  std::string key;
  std::string value;
  bool operator==(const IntentField&) const = default;
};

struct IntentRecord {
  IntentKind kind = IntentKind::ReplaceFiles;
  std::vector<IntentField> fields;

  // The value of the first field with this key, the last, or all of them.
  std::optional<std::string_view> first(std::string_view key) const;
  std::optional<std::string_view> last(std::string_view key) const;
  std::vector<std::string_view> all(std::string_view key) const;
  bool operator==(const IntentRecord&) const = default;
};

// A marker larger than this is not one the shell wrote: it is refused.
inline constexpr std::size_t kMaxIntentBytes = 64 * 1024;

// The marker's text for `record`, and one field's line.
std::string render_intent(const IntentRecord& record);
std::string render_intent_field(std::string_view key, std::string_view value);

// Reads a marker's text: its complete lines (a last line without its line
// feed is dropped). Nothing when not even the kind's line is complete: the
// command was killed before it began. Failures: Invalid saying what is
// wrong (an unknown kind, a line not of the form, a value that is not
// hexadecimal, a text longer than kMaxIntentBytes).
Result<std::optional<IntentRecord>, StateError> parse_intent(std::string_view text);

// The marker of one command that is under way. Made by begin, removed by
// done; dropped without done (the command failed half-way), it stays for
// the recovery that the dispatcher runs after the failure. Dropping it only
// closes its descriptor.
class Intent {
 public:
  // Writes the marker of `kind` with `fields` and puts it on disk. An
  // earlier marker is never written over. Failures: a marker is there, or
  // the marker cannot be written (nothing has changed then).
  static Result<Intent, StateError> begin(ShellState& state, IntentKind kind, std::vector<IntentField> fields);

  Intent(Intent&& other) noexcept;
  Intent& operator=(Intent&&) = delete;
  Intent(const Intent&) = delete;
  Intent& operator=(const Intent&) = delete;
  ~Intent();

  // Adds a field, on disk before it returns.
  Result<void, StateError> add(std::string_view key, std::string_view value);
  // Adds the "made" field of the directory just made under the last name.
  Result<void, StateError> add_made(const common::DirectoryIdentity& made);
  // Every step is done: the marker goes.
  void done();

 private:
  Intent(ShellState& state, common::UniqueFd fd) : state_(&state), fd_(std::move(fd)) {}

  ShellState* state_;
  common::UniqueFd fd_;
};

}  // namespace grelk::shell
