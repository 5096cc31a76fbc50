// The recovery of every unfinished change below the state directory: see
// the table in unfinished_changes.h.

#include "shell/state/unfinished_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/backup.h"
#include "common/file_io.h"
#include "common/safe_files.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "common/state_names.h"
#include "core/crl/crl.h"
#include "core/debug_text.h"
#include "core/log.h"
#include "shell/state/crl.h"
#include "shell/state/intent.h"
#include "shell/state/revocation_audit.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "grelk_shell::state";
constexpr const char* kMarker = common::kIntentMarkerEntry;

// ---- the command's marker (intent.pending) ----

// What the operator can do about a recovery that cannot finish.
enum class Remedy {
  // An entry the recovery must change cannot be changed now (a full disk,
  // a directory where a file belongs): once it can, any changing command
  // finishes it.
  FixEntry,
  // The marker names what no command of this shell can have done, or does
  // not parse: it is not to be acted on, only removed once checked.
  CheckMarker,
};

std::string marker_path(const fs::path& state_dir) { return (state_dir / kMarker).string(); }

// The message of a recovery that cannot finish: the marker, what it names,
// the entry that could not be changed and why, and what to do.
StateError cannot_finish(const fs::path& state_dir, const std::string& what, const std::string& why, Remedy remedy) {
  std::string text = "Cannot finish " + what + " in " + state_dir.string() + " (marker " + marker_path(state_dir) +
                     "): " + why + ". ";
  if (remedy == Remedy::FixEntry) {
    text += "Once that entry can be changed (free space, or move aside what stands in its place), run any command "
            "that changes the state to finish it.";
  } else {
    text += "Check that no other program wrote the marker and that " + state_dir.string() +
            " holds nothing half-made (a directory in certs/ or a CA directory without a record, a revoked "
            "certificate without its audit entry, a CRL without its crl-<number>.der), then remove " +
            marker_path(state_dir) + ".";
  }
  text += " Until then only commands that read the state run.";
  return StateError::invalid(std::move(text));
}

// The reason of a failure from below: the operating system's text and what
// it was about.
std::string reason_of(const StateError& error) {
  return error.kind() == StateError::Kind::Invalid ? error.text() : error.message();
}

StateError marker_error(const fs::path& state_dir, const std::string& why) {
  return cannot_finish(state_dir, "the interrupted command", "the marker " + why, Remedy::CheckMarker);
}

// A decimal number as the shell writes it; nothing for anything else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), digit)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CA directory's name as `ca init` makes it ("root-3f9a1c2e"): never one
// of the shell's own entries, never a path.
bool is_made_ca_id(std::string_view id) {
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  return id.find('-') != std::string_view::npos && id.front() != '-' && std::all_of(id.begin(), id.end(), allowed);
}

// Nothing there: no entry, or a file where a directory on the way should be.
bool is_missing(const common::Error& error) {
  return error.cause() && (error.cause()->code() == ENOENT || error.cause()->code() == ENOTDIR);
}

Result<std::string_view, StateError> required(const IntentRecord& record, std::string_view key,
                                              const fs::path& state_dir) {
  auto value = record.first(key);
  if (!value) return unexpected(marker_error(state_dir, "names no " + std::string(key)));
  return *value;
}

// Removes what replace_file left in the directory that `components` name
// below the state directory; a directory that is not there leaves nothing.
Result<std::size_t, StateError> remove_leftovers(const fs::path& state_dir,
                                                 const std::vector<std::string>& components) {
  auto dir = common::open_state_path(state_dir, components, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (is_missing(dir.error())) return std::size_t{0};
    return unexpected(state_entry_error(dir.error()));
  }
  auto removed = common::remove_replacement_leftovers(dir->get());
  if (!removed) return unexpected(state_entry_error(removed.error()));
  return *removed;
}

std::string leftovers_text(std::size_t removed, const std::string& where) {
  if (removed == 0) return {};
  return "; removed " + std::to_string(removed) + " temporary file" + (removed == 1 ? "" : "s") + " left in " + where;
}

// The identity of the directory the command made under the name of the
// last `key` field: the "made" field after it, once its mkdir succeeded.
Result<std::optional<common::DirectoryIdentity>, std::string> made_identity(const IntentRecord& record,
                                                                            std::string_view key) {
  std::optional<std::string_view> made;
  for (const auto& field : record.fields) {
    if (field.key == key) made.reset();
    if (field.key == "made") made = field.value;
  }
  if (!made) return std::optional<common::DirectoryIdentity>();
  const std::size_t colon = made->find(':');
  const auto device = decimal(made->substr(0, colon));
  const auto inode = colon == std::string_view::npos ? std::nullopt : decimal(made->substr(colon + 1));
  if (!device || !inode) return unexpected("names no directory identity: " + std::string(*made));
  return std::optional(common::DirectoryIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)});
}

// Removes the directory `name` that the command made in `parent` (below the
// state directory, nullptr for the state directory itself) and had not
// recorded, by the identity the marker recorded: anything else at that name
// is left as it is.
Result<std::string, StateError> remove_made(const fs::path& state_dir, const char* parent, const std::string& name,
                                            std::optional<common::DirectoryIdentity> made, const std::string& what) {
  const std::string shown = (parent ? std::string(parent) + "/" : std::string()) + name;
  const std::string path = (state_dir / shown).string();
  auto root = common::StateDirectory::open(state_dir);
  if (!root) return unexpected(cannot_finish(state_dir, what, state_dir.string() + ": " + root.error().message(), Remedy::FixEntry));
  std::optional<common::StateDirectory> entered;
  if (parent) {
    auto opened = root->enter(parent);
    if (!opened) {
      if (is_missing(opened.error())) return "found no " + std::string(parent) + "/";
      return unexpected(cannot_finish(state_dir, what, opened.error().message(), Remedy::FixEntry));
    }
    entered = std::move(*opened);
  }
  const int dir = entered ? entered->fd() : root->fd();
  auto removed = common::remove_made_directory(dir, name, made);
  if (!removed) {
    return unexpected(cannot_finish(state_dir, what, path + " could not be removed: " + removed.error().message(),
                                    Remedy::FixEntry));
  }
  switch (*removed) {
    case common::MadeDirectory::Removed:
      return "removed " + shown + (made ? ", its files wiped" : " (empty)");
    case common::MadeDirectory::Absent:
      // An earlier attempt of this recovery may have removed it before it
      // could not save the rest.
      return made ? shown + ", which it made, was gone already" : "found no " + shown;
    case common::MadeDirectory::NotTheOne:
      log::warn(kOrigin, "Left " + path + " as it is: it is not the directory the command made");
      return shown + " is not the directory it made and stays";
    case common::MadeDirectory::NotEmpty:
      log::warn(kOrigin, "Left " + path + " as it is: the command had not recorded making it, and it is not empty");
      return shown + " was not recorded as made and stays";
  }
  return "found no " + shown;
}

// The first serial between the CA's counter and `highest` that nothing
// holds: no record of any CA, no entry of certs/ and no name of the marker.
// The reservation passes only over serials a record holds, and the issue's
// retries only over names that stand in certs/ (each then named by the
// marker), so every serial a command took below its own is held by one of
// them. A gap is what no command can have left; the walk stops at the
// first one, so it is as long as what holds serials, however far the marker
// reaches, and looks up each serial's entry in certs/ rather than holding
// the directory's names.
Result<std::optional<std::uint64_t>, StateError> unheld_serial_below(const ShellState& state, std::uint64_t counter,
                                                                     std::uint64_t highest,
                                                                     const std::set<std::string_view>& named,
                                                                     const std::string& what) {
  const fs::path& dir = state.state_dir();
  if (highest <= counter) return std::nullopt;
  std::optional<common::StateDirectory> certs;
  if (auto entered = common::enter_state_path(dir, {common::kCertsEntry})) {
    certs = std::move(*entered);
  } else if (!is_missing(entered.error())) {
    return unexpected(cannot_finish(dir, what, entered.error().message(), Remedy::FixEntry));
  }
  for (std::uint64_t serial = counter + 1; serial < highest; ++serial) {
    const std::string name = format_serial(serial);
    if (state.certificates().contains(name) || named.contains(name)) continue;
    if (certs) {
      auto examined = certs->examine(name);
      // An entry the owner rule refuses stands there all the same.
      if (examined ? examined->has_value() : examined.error().kind() == common::Error::Kind::Permission) continue;
      if (!examined && !is_missing(examined.error())) {
        return unexpected(cannot_finish(dir, what, examined.error().message(), Remedy::FixEntry));
      }
    }
    return serial;
  }
  return std::nullopt;
}

Result<std::string, StateError> finish_issue(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  const std::string ca(GRELK_TRY(required(record, "ca", dir)));
  const auto serials = record.all("serial");
  if (serials.empty()) return "Removed the marker of a certificate issue that had not begun";
  // Only the last name can be the command's own directory: the ones before
  // it were taken already.
  const std::string serial(serials.back());
  const std::string what = "the interrupted issue of certificate " + serial + " by CA " + ca;
  const auto untrusted = [&](const std::string& why) {
    return unexpected(cannot_finish(dir, what, "the marker " + why, Remedy::CheckMarker));
  };
  auto issuer = state.cas().find(ca);
  if (issuer == state.cas().end()) return untrusted("names CA " + ca + ", which the state does not hold");
  std::uint64_t highest = 0;
  for (std::string_view named : serials) {
    const auto value = decimal(named);
    if (!value) return untrusted("names a serial that is not one: " + std::string(named));
    highest = std::max(highest, *value);
  }
  if (auto it = state.certificates().find(serial); it != state.certificates().end() && it->second.issuer_id == ca) {
    return "Finished the interrupted issue of certificate " + serial + ": it was recorded";
  }
  // The command takes serials only past its CA's counter and never one a
  // record holds.
  for (std::string_view named : serials) {
    if (state.certificates().contains(named)) {
      return untrusted("names serial " + std::string(named) + ", which a recorded certificate holds");
    }
  }
  const std::uint64_t counter = issuer->second.serial_counter;
  const std::set<std::string_view> named(serials.begin(), serials.end());
  if (const auto gap = GRELK_TRY(unheld_serial_below(state, counter, highest, named, what))) {
    return untrusted("names serial " + std::to_string(highest) + ", beyond any the CA can have given (its counter is " +
                     std::to_string(counter) + ", and serial " + format_serial(*gap) +
                     " below it is held by no record, no entry of certs/ and no name of the marker)");
  }
  auto made = made_identity(record, "serial");
  if (!made) return untrusted(made.error());
  // The key goes first: on a full disk its room may be what the save of
  // the counter needs.
  const std::string removed = GRELK_TRY(remove_made(dir, common::kCertsEntry, serial, *made, what));
  // Saved also when the counter in memory is that high already: a command
  // of this process raised it, and its save may not have happened.
  auto raised = state.update_serial_counter(ca, highest);
  if (raised) raised = state.save();
  if (!raised) {
    // The save's failure names the entry it was about: state.json, its
    // temporary file or its backup.
    return unexpected(cannot_finish(dir, what,
                                    "the serial counter of CA " + ca + " could not be saved: " +
                                        reason_of(raised.error()),
                                    Remedy::FixEntry));
  }
  return "Undid the interrupted issue of certificate " + serial + " by CA " + ca + ": " + removed +
         "; the serial stays used";
}

Result<std::string, StateError> finish_create_ca(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  const auto ids = record.all("ca");
  if (ids.empty()) return "Removed the marker of a CA creation that had not begun";
  const std::string id(ids.back());
  const std::string what = "the interrupted creation of CA " + id;
  const auto untrusted = [&](const std::string& why) {
    return unexpected(cannot_finish(dir, what, "the marker " + why, Remedy::CheckMarker));
  };
  for (std::string_view named : ids) {
    if (!is_made_ca_id(named)) return untrusted("names no CA directory: " + std::string(named));
  }
  if (state.cas().contains(id)) return "Finished the interrupted creation of CA " + id + ": it was recorded";
  for (std::string_view named : ids) {
    if (state.cas().contains(named)) return untrusted("names CA " + std::string(named) + ", which the state holds");
  }
  auto made = made_identity(record, "ca");
  if (!made) return untrusted(made.error());
  const std::string removed = GRELK_TRY(remove_made(dir, nullptr, id, *made, what));
  return "Undid the interrupted creation of CA " + id + ": " + removed;
}

Result<std::string, StateError> finish_revocation(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  RevocationAudit audit;
  for (auto [key, field] : {std::pair{"serial", &audit.serial}, std::pair{"reason", &audit.reason},
                            std::pair{"admin_cn", &audit.admin_cn}, std::pair{"admin_serial", &audit.admin_serial},
                            std::pair{"admin_level", &audit.admin_level},
                            std::pair{"admin_expires", &audit.admin_expires}}) {
    *field = std::string(GRELK_TRY(required(record, key, dir)));
  }
  const std::string what = "the interrupted revocation of certificate " + audit.serial;
  const auto size = decimal(GRELK_TRY(required(record, "audit_size", dir)));
  if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) {
    return unexpected(cannot_finish(dir, what, "the marker names no audit.log size", Remedy::CheckMarker));
  }
  auto it = state.certificates().find(audit.serial);
  if (it == state.certificates().end() || !it->second.revoked || it->second.revocation_reason != audit.reason) {
    return "Undid " + what + ": it was not recorded";
  }
  // The log only grows while the marker stands. One now shorter than it
  // was is not the log the revocation began with (moved aside to free
  // space, replaced, or cut): the entry may stand anywhere in it, or be
  // missing, so the append searches the whole of it and the entry goes to
  // it as it stands (the first of a new chain when it is new). The append
  // measures the file it opened; anything but a file there it refuses.
  const std::string log_path = (dir / common::kAuditLogEntry).string();
  // An entry for this serial dated at or after the revocation is its own.
  const EarlierEntry earlier{static_cast<std::int64_t>(*size), it->second.revoked_at.value_or(core::UtcDateTime{})};
  auto appended = append_revocation_audit(dir, audit, earlier);
  if (!appended) {
    return unexpected(cannot_finish(dir, what,
                                    "its audit entry could not be appended to " + log_path + ": " +
                                        appended.error().text,
                                    Remedy::FixEntry));
  }
  if (appended->shorter_log) {
    log::warn(kOrigin, "The audit log at " + log_path + " held " + std::to_string(*appended->shorter_log) +
                           " bytes, fewer than the " + std::to_string(*size) + " it held when " + what +
                           " began: it is not the log the revocation began with. " +
                           (appended->appended ? "Appended the revocation's entry to it"
                                               : "It holds the revocation's entry already") +
                           "; the earlier log, wherever it went, may lack the entry");
  }
  return "Finished " + what + (appended->appended ? ": appended its audit entry by " : ": its audit entry by ") +
         audit.actor() + (appended->appended ? "" : " was written");
}

Result<std::string, StateError> finish_crl(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  const std::string ca(GRELK_TRY(required(record, "ca", dir)));
  if (!common::is_entry_name(ca)) {
    return unexpected(marker_error(dir, "names a CA that is no plain name: " + debug_quote(ca)));
  }
  const auto number = decimal(GRELK_TRY(required(record, "number", dir)));
  if (!number) return unexpected(marker_error(dir, "names no CRL number"));
  std::size_t removed = 0;
  if (auto left = remove_leftovers(dir, {common::kCrlsEntry, ca})) {
    removed = *left;
  } else {
    log::warn(kOrigin, "Could not remove temporary files from the CRL directory of CA " + ca + ": " +
                           left.error().message());
  }
  const std::string what = "the interrupted CRL " + std::to_string(*number) + " of CA " + ca;
  const std::string left_text = leftovers_text(removed, std::string(common::kCrlsEntry) + "/" + ca);
  auto it = state.crls().find(ca);
  if (it == state.crls().end() || it->second.crl_number != *number) {
    return "Undid " + what + ": it was not recorded" + left_text;
  }
  const std::string copy = crl_copy_name(*number);
  auto written = common::open_state_path(dir, {common::kCrlsEntry, ca, copy}, O_PATH);
  if (written) return "Finished " + what + ": its copy was written" + left_text;
  if (!is_missing(written.error())) {
    return unexpected(cannot_finish(dir, what, written.error().message(), Remedy::FixEntry));
  }
  if (!it->second.crl_pem) return "Finished " + what + ": it holds no CRL to copy" + left_text;
  auto crl = core::crl::Crl::from_pem(*it->second.crl_pem);
  if (!crl) return "Finished " + what + ": its stored text does not decode, no copy written" + left_text;
  if (auto written = write_crl_copy(dir, ca, *number, crl->der()); !written) {
    return unexpected(cannot_finish(dir, what, reason_of(written.error()), Remedy::FixEntry));
  }
  return "Finished " + what + ": wrote " + copy + " again" + left_text;
}

Result<std::string, StateError> finish_replace(ShellState& state, const IntentRecord& record) {
  const auto components = record.all("in");
  if (components.empty()) return unexpected(marker_error(state.state_dir(), "names no directory"));
  // The commands replace files in certs/<serial> and backups: never a name
  // that climbs, or several in one.
  for (std::string_view name : components) {
    if (!common::is_entry_name(name)) {
      return unexpected(marker_error(state.state_dir(), "names a directory that is no plain name: " + debug_quote(name)));
    }
  }
  std::vector<std::string> names(components.begin(), components.end());
  std::string where;
  for (const auto& name : names) where += (where.empty() ? "" : "/") + name;
  auto left = remove_leftovers(state.state_dir(), names);
  if (!left) {
    return unexpected(cannot_finish(state.state_dir(), "the interrupted replacement of a file in " + where,
                                    reason_of(left.error()), Remedy::FixEntry));
  }
  const std::size_t removed = *left;
  if (removed == 0) return "Finished the interrupted replacement of a file in " + where + ": nothing was left";
  return "Finished the interrupted replacement of a file in " + where + leftovers_text(removed, where);
}

Result<std::string, StateError> finish(ShellState& state, const IntentRecord& record) {
  switch (record.kind) {
    case IntentKind::IssueCertificate:
      return finish_issue(state, record);
    case IntentKind::CreateCa:
      return finish_create_ca(state, record);
    case IntentKind::RevokeCertificate:
      return finish_revocation(state, record);
    case IntentKind::WriteCrl:
      return finish_crl(state, record);
    case IntentKind::ReplaceFiles:
      return finish_replace(state, record);
  }
  return unexpected(StateError::invalid("unknown intent"));
}

// True when the state directory holds a command's marker.
bool intent_pending(const fs::path& state_dir) {
  struct stat st {};
  return ::lstat((state_dir / kMarker).c_str(), &st) == 0;
}

// With the state's lock held, once the state is read: finishes or undoes
// what the marker names, logs which, and removes it. Nothing when there is
// no marker. Failures (Invalid, its text naming the marker, what could not
// be changed and why, and what the operator can do): a marker that cannot
// be read, is a link or does not parse, one naming what no command can have
// done, or a step that fails (a full disk); the marker then stays.
Result<void, StateError> finish_interrupted_command(ShellState& state) {
  const fs::path& dir = state.state_dir();
  const std::string what = "the interrupted command";
  auto root = common::StateDirectory::open(dir);
  if (!root) return unexpected(cannot_finish(dir, what, dir.string() + ": " + root.error().message(), Remedy::FixEntry));
  // The marker is only ever a file the shell wrote: a link there, however
  // trusted, leads to what no command wrote.
  struct stat st {};
  if (::fstatat(root->fd(), kMarker, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(cannot_finish(dir, what, marker_path(dir) + " cannot be examined: " + IoError::last().message(),
                                    Remedy::FixEntry));
  }
  if (S_ISLNK(st.st_mode)) {
    return unexpected(cannot_finish(dir, what,
                                    "Refusing to use " + marker_path(dir) +
                                        ": it is a symbolic link, and a marker is only ever a file the shell wrote",
                                    Remedy::CheckMarker));
  }
  auto opened = root->open(kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    if (is_missing(opened.error())) return {};
    // Refused by the owner rule: a marker of another user's, which no
    // command of this shell writes. Any other failure is of the moment.
    const bool planted = opened.error().kind() == common::Error::Kind::Permission;
    return unexpected(
        cannot_finish(dir, what, opened.error().message(), planted ? Remedy::CheckMarker : Remedy::FixEntry));
  }
  // Only a marker no command can have written (not a file, or larger than
  // any the commands write) is to be checked by hand; a read that fails
  // (an I/O error) is of the moment.
  if (::fstat(opened->get(), &st) != 0) {
    return unexpected(cannot_finish(dir, what, marker_path(dir) + " cannot be examined: " + IoError::last().message(),
                                    Remedy::FixEntry));
  }
  if (!S_ISREG(st.st_mode)) return unexpected(marker_error(dir, "is not a file"));
  auto text = common::read_whole_fd(opened->get(), kMaxIntentBytes);
  if (!text) {
    const bool too_large = text.error().code() == 0;  // the bound's refusal carries no system error
    return unexpected(cannot_finish(dir, what, "the marker cannot be read: " + text.error().message(),
                                    too_large ? Remedy::CheckMarker : Remedy::FixEntry));
  }
  opened->close();
  auto parsed = parse_intent(as_text(*text));
  if (!parsed) return unexpected(marker_error(dir, "does not parse: " + parsed.error().text()));
  std::string outcome = "Removed the marker of a command that had not begun";
  if (*parsed) outcome = GRELK_TRY(finish(state, **parsed));
  if (::unlinkat(root->fd(), kMarker, 0) != 0 && errno != ENOENT) {
    return unexpected(cannot_finish(dir, what, marker_path(dir) + " cannot be removed: " + IoError::last().message(),
                                    Remedy::FixEntry));
  }
  log::info(kOrigin, outcome);
  return {};
}


// ---- the save's temporary file (state.json.tmp) ----

// A save killed before its rename leaves the new text behind: the whole
// state, keys included, under a name nothing reads. Only the holder of the
// lock saves, so none is being written now.
void remove_interrupted_save(const fs::path& state_dir) {
  const fs::path temp = state_dir / common::kStateTempEntry;
  if (::unlink(temp.c_str()) == 0) log::debug(kOrigin, "Removed " + temp.string() + " left by an interrupted save");
}

// ---- a restore (restore.pending, restore.staging) ----

// A restore that was stopped (killed, or failed) once it began moving files
// leaves old and new files side by side: nothing is read from the directory
// until it is finished. Only the holder of the lock may finish it; a reader
// without the lock (or without the right to write the directory) refuses to
// load meanwhile. True when a restore was finished: state.json was replaced.
Result<bool, StateError> finish_interrupted_restore(const fs::path& state_dir, bool may_write) {
  const bool pending = common::restore_pending(state_dir);
  if (!may_write) {
    if (!pending) return false;
    return unexpected(StateError::invalid("A restore into " + state_dir.string() +
                                          " has not finished; run the shell with write access to finish it"));
  }
  auto finished = common::finish_restore(state_dir);
  if (!finished) {
    return unexpected(StateError::invalid("Could not finish the restore into " + state_dir.string() + ": " +
                                          finished.error().message()));
  }
  return pending;
}

}  // namespace

Result<void, StateError> recover_unfinished_changes(ShellState& state) {
  const fs::path& dir = state.state_dir();
  const bool may_write = state.lock_.held() && ::access(dir.c_str(), W_OK) == 0;
  if (may_write) remove_interrupted_save(dir);
  const bool restored = GRELK_TRY(finish_interrupted_restore(dir, may_write));
  if (!state.read_) {
    GRELK_TRY_VOID(state.read_records());
  } else if (restored) {
    GRELK_TRY_VOID(state.reload());
  }
  if (!may_write) {
    if (!intent_pending(dir)) return {};
    return unexpected(StateError::invalid("A command interrupted in " + dir.string() + " (marker " +
                                          (dir / kMarker).string() +
                                          ") is finished by the next shell that holds its lock and can write the "
                                          "directory. Until then only commands that read the state run."));
  }
  return finish_interrupted_command(state);
}

}  // namespace grelk::shell
