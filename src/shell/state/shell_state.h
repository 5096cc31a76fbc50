#pragma once
// The shell's CA state: the records of its CAs, issued certificates and
// latest CRLs, loaded from the state directory's state.json and saved back
// after every change.
//
// A loaded state holds an exclusive lock on its directory (the file
// "state.lock" in it) for as long as it lives, so two shells never overwrite
// each other's changes; a second one fails at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "shell/state/records.h"
#include "shell/state/state_error.h"
#include "shell/state/state_file.h"

namespace grelk::shell {

// The system-wide lock marker, besides "CA_LOCKED" in the state directory.
inline constexpr const char* kSystemLockMarker = "/etc/grelk/CA_LOCKED";

// Only the existence of a marker counts, whatever kind of file it is.
bool lock_marker_present(const std::filesystem::path& state_dir,
                         const std::filesystem::path& system_marker = kSystemLockMarker);

struct StateOptions {
  std::filesystem::path system_lock_marker = kSystemLockMarker;
};

// The shell serial of a counter's value: "001", "042", "1234".
std::string format_serial(std::uint64_t counter);

// The records of a state.json text read from elsewhere (a backup's member),
// under the same rules as the state directory's own file at start-up. The
// text is read in place: common::kStateFilePadding readable bytes follow it.
Result<PersistedState, StateError> parse_state_content(ByteView padded_content);

class ShellState {
 public:
  // Creates the directory with its missing parents, takes its lock and runs
  // recover(), which finishes a restore that was stopped once it began
  // moving files (and drops what a restore staged before that), reads
  // state.json when it exists (a fresh, empty state only when it does not),
  // tests the lock markers and then finishes or undoes a command's marker.
  // A restore that cannot be finished, or a state.json that cannot be read,
  // stops the load; a command's marker that cannot be acted on does not (see
  // unfinished_recovery). Apart from the recovery it writes nothing but the
  // directory and the lock file. A state.lock or state.json
  // that another user owns (or a link of theirs) is refused, as by
  // common::check_state_entry.
  static Result<ShellState, StateError> load(std::filesystem::path state_dir, StateOptions options = {});

  ShellState(ShellState&&) noexcept = default;
  ShellState& operator=(ShellState&&) noexcept = default;

  // The directory as given, never made absolute.
  const std::filesystem::path& state_dir() const { return state_dir_; }
  // True when a lock marker existed at load; the command gate reads it, the
  // state itself never does.
  bool locked() const { return locked_; }
  bool dirty() const { return dirty_; }
  // Why this state refuses every change, once a reload has failed; nothing
  // while it may change.
  const std::optional<std::string>& change_refusal() const { return change_refusal_; }

  // The one recovery (shell/state/unfinished_changes.h, with the table of
  // what it finishes or undoes): run when the lock is taken, before each
  // command that changes the state and after a command failed. A restore it
  // finishes is read again. Without the lock or the right to write the
  // directory, a marker there is a recovery that cannot finish. Failures:
  // the recovery's (its text says why and what to do); it is kept as
  // unfinished_recovery() until a later call succeeds.
  Result<void, StateError> recover();
  // Why the last recovery could not finish; nothing when none is pending.
  // Meanwhile only commands that read the state may run.
  const std::optional<std::string>& unfinished_recovery() const { return unfinished_recovery_; }

  // For a process that ends once this returns: the records' key text is
  // wiped and the records are left to the exit instead of being freed one
  // by one (at 100,000 certificates the frees took some 30 ms, a twentieth
  // of a command). The state has no records afterwards and refuses every
  // change. Once a process.
  void leave_records_to_exit();

  const CaMap& cas() const { return data_.cas; }
  const CertificateMap& certificates() const { return data_.certificates; }
  const CrlMap& crls() const { return data_.crls; }

  // Writes state.json when something changed since the last successful save:
  // state.json.tmp (owner-only) is written and synced, the previous file
  // becomes state.json.bak, the new one replaces state.json in one step and
  // the directory is synced.
  //
  // Every change below saves at once. When that save fails, the change is
  // taken back: the records in memory stay as they are on disk, so a later
  // save never writes a change that was reported as failed. Only a raised
  // serial counter stays raised, so that no serial is handed out twice.
  Result<void, StateError> save();

  // Reads state.json again, as after a restore replaced it on disk, and
  // tests the lock markers again; the hold on the directory's lock is kept
  // (taken again should the lock file have been replaced). When that fails
  // the state keeps what it held but refuses every change from then on, so
  // it can never save stale records over the restored ones.
  Result<void, StateError> reload();

  // Takes the records of a restore just completed: those read from the
  // backup's state.json before it was restored (nothing: the live
  // state.json stayed), so the file is not read a third time. Tests the
  // lock markers again and takes the lock again should the restore have
  // replaced the lock file.
  Result<void, StateError> adopt_restored(std::optional<PersistedState> restored);

  // ---- CAs ----
  // Inserts or replaces the CA under its id, then saves.
  Result<void, StateError> add_ca(StoredCa ca);
  // By exact id; else the words "root" (first Root CA) or "issuing" /
  // "intermediate" (first Intermediate CA), any case. The view is valid until
  // the next change.
  Result<const StoredCa*, StateError> get_ca(std::string_view id_or_alias) const;
  // Every CA, sorted by common name (byte order).
  std::vector<const StoredCa*> list_cas() const;
  // Raises the CA's counter (exact id) and returns the new shell serial,
  // "001" style; never a serial that a stored certificate already has. Saves.
  Result<std::string, StateError> next_serial(std::string_view ca_id);
  // The same without the save: the raised counter is written by the next
  // save, that of the record which takes the serial. Until then no other
  // process can see the serial: it names nothing on disk but, at most, a
  // directory whose name the next reservation passes over.
  Result<std::string, StateError> reserve_serial(std::string_view ca_id);
  // Raises the counter to `value` when larger (and then saves); never lowers it.
  Result<void, StateError> update_serial_counter(std::string_view ca_id, std::uint64_t value);

  // ---- certificates ----
  // Inserts or replaces the certificate under its serial, then saves.
  Result<void, StateError> add_certificate(StoredCertificate certificate);
  Result<const StoredCertificate*, StateError> get_certificate(std::string_view serial) const;
  // All certificates, or those of one issuer id (exact), sorted by serial (byte order).
  std::vector<const StoredCertificate*> list_certificates(
      std::optional<std::string_view> issuer_id = std::nullopt) const;
  // Marks the certificate revoked now with the reason as given, then saves.
  Result<void, StateError> revoke_certificate(std::string_view serial, std::string_view reason);

  // ---- CRLs ----
  // Stores the CRL under the CA word it was made or imported for (replacing
  // the previous one), then saves. For the CRL commands.
  Result<void, StateError> store_crl(std::string ca_word, StoredCrl crl);
  // Builds and signs the CRL of the CA (id or alias) from the revoked
  // certificates it issued, valid `hours` hours, numbered one above its
  // latest CRL; stores it under the CA's id, saves, then writes
  // crls/<id>/crl-<number>.der (a failure there is only logged). The view is
  // valid until the next change. Defined in crl.cpp.
  Result<const StoredCrl*, StateError> generate_crl(std::string_view ca_id_or_alias, std::uint64_t hours);
  // Records a CRL made elsewhere for the CA (id or alias): the first PEM block
  // of the text must be a CRL, issued and signed by the CA's certificate when
  // the state has it, numbered above the CA's latest CRL. The record takes the
  // CRL's own number, dates and entry count, and the text unchanged; then as
  // for generate_crl.
  Result<const StoredCrl*, StateError> import_crl(std::string_view ca_id_or_alias, std::string crl_text);

 private:
  friend Result<void, StateError> recover_unfinished_changes(ShellState& state);

  ShellState(std::filesystem::path state_dir, PersistedState data, bool locked, DirectoryLock lock,
             std::filesystem::path system_lock_marker);
  // Saves the change just made; when the save fails, `undo` takes it back.
  Result<void, StateError> save_or_undo(const std::function<void()>& undo);
  // After a restore may have replaced the lock file: takes the lock again
  // when this process no longer holds the file that is there.
  Result<void, StateError> relock_if_replaced();
  // Tests the lock markers again, as at load.
  void test_lock_markers();
  // Reads state.json into the records (none there: a fresh, empty state)
  // and tests the lock markers. Failures: the reading's; the records stay.
  Result<void, StateError> read_records();

  std::filesystem::path state_dir_;
  PersistedState data_;
  bool dirty_ = false;
  bool locked_ = false;
  DirectoryLock lock_;
  std::filesystem::path system_lock_marker_;
  std::optional<std::string> change_refusal_;
  std::optional<std::string> unfinished_recovery_;
  // False until state.json was read: at load, until no restore is half-way.
  bool read_ = false;
};

}  // namespace grelk::shell
