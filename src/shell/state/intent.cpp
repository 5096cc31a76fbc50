#include "shell/state/intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/safe_files.h"
#include "common/state_entries.h"
#include "core/crl/crl.h"
#include "core/encoding/hex.h"
#include "core/log.h"
#include "shell/state/crl.h"
#include "shell/state/revocation_audit.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "grelk_shell::state";
constexpr const char* kMarker = common::kIntentMarkerEntry;

struct KindName {
  IntentKind kind;
  std::string_view name;
};
constexpr KindName kKindNames[] = {
    {IntentKind::IssueCertificate, "issue-certificate"}, {IntentKind::CreateCa, "create-ca"},
    {IntentKind::RevokeCertificate, "revoke-certificate"}, {IntentKind::WriteCrl, "write-crl"},
    {IntentKind::ReplaceFiles, "replace-files"},
};

std::string_view kind_name(IntentKind kind) {
  for (const auto& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return {};
}

std::optional<IntentKind> kind_of(std::string_view name) {
  for (const auto& entry : kKindNames) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

bool is_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

StateError marker_error(const fs::path& state_dir, const std::string& why) {
  return StateError::invalid("Cannot finish the interrupted command in " + state_dir.string() + ": " +
                             (state_dir / kMarker).string() + " " + why);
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

// Removes the directory `name` that the command made in `parent` (below the
// state directory) and had not recorded. Someone else's is left as it is.
Result<std::string, StateError> remove_unrecorded(const fs::path& state_dir, const char* parent,
                                                  const std::string& name) {
  const std::string shown = (parent ? std::string(parent) + "/" : std::string()) + name;
  common::UniqueFd dir;
  if (parent) {
    auto opened = common::open_state_entry(state_dir, parent, O_RDONLY | O_DIRECTORY);
    if (!opened) {
      if (is_missing(opened.error())) return "nothing was written";
      return unexpected(state_entry_error(opened.error()));
    }
    dir = std::move(*opened);
  } else {
    dir = common::UniqueFd(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return unexpected(StateError::io(IoError::last()));
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return "nothing was written";
    return unexpected(StateError::io(IoError::last()));
  }
  auto removed = common::remove_unkept_directory(dir.get(), name);
  if (!removed) {
    if (removed.error().kind() == common::Error::Kind::Permission) {
      log::warn(kOrigin, "Left " + (state_dir / shown).string() + " as it is: " + removed.error().text());
      return shown + " is not this user's and stays";
    }
    return unexpected(state_entry_error(removed.error()));
  }
  return "removed " + shown + ", its files wiped";
}

Result<std::string, StateError> finish_issue(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  const std::string ca(GRELK_TRY(required(record, "ca", dir)));
  const auto serials = record.all("serial");
  if (serials.empty()) return "Removed the marker of a certificate issue that had not begun";
  std::uint64_t highest = 0;
  for (std::string_view serial : serials) {
    const auto value = decimal(serial);
    if (!value) return unexpected(marker_error(dir, "names a serial that is not one: " + std::string(serial)));
    highest = std::max(highest, *value);
  }
  // Only the last name can be the command's own directory: the ones before
  // it were taken already.
  const std::string serial(serials.back());
  if (auto it = state.certificates().find(serial); it != state.certificates().end() && it->second.issuer_id == ca) {
    return "Finished the interrupted issue of certificate " + serial + ": it was recorded";
  }
  const std::string removed = GRELK_TRY(remove_unrecorded(dir, common::kCertsEntry, serial));
  if (state.cas().contains(ca)) {
    GRELK_TRY_VOID(state.update_serial_counter(ca, highest));
    GRELK_TRY_VOID(state.save());
  }
  return "Undid the interrupted issue of certificate " + serial + " by CA " + ca + ": " + removed +
         "; the serial stays used";
}

Result<std::string, StateError> finish_create_ca(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  const auto ids = record.all("ca");
  if (ids.empty()) return "Removed the marker of a CA creation that had not begun";
  const std::string id(ids.back());
  if (!is_made_ca_id(id)) return unexpected(marker_error(dir, "names no CA directory: " + id));
  if (state.cas().contains(id)) return "Finished the interrupted creation of CA " + id + ": it was recorded";
  const std::string removed = GRELK_TRY(remove_unrecorded(dir, nullptr, id));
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
  const auto size = decimal(GRELK_TRY(required(record, "audit_size", dir)));
  if (!size || *size > static_cast<std::uint64_t>(INT64_MAX)) {
    return unexpected(marker_error(dir, "names no audit.log size"));
  }

  const std::string what = "the interrupted revocation of certificate " + audit.serial;
  auto it = state.certificates().find(audit.serial);
  if (it == state.certificates().end() || !it->second.revoked || it->second.revocation_reason != audit.reason) {
    return "Undid " + what + ": it was not recorded";
  }
  auto appended = append_revocation_audit(dir, audit, static_cast<std::int64_t>(*size));
  if (!appended) {
    // As when the command itself cannot write the log: the revocation stands.
    log::warn(kOrigin, "Finished " + what + " without its audit entry: " + appended.error().text);
    return "Finished " + what + ": the revocation stands without its audit entry";
  }
  return "Finished " + what + (*appended ? ": appended its audit entry by " : ": its audit entry by ") +
         audit.actor() + (*appended ? "" : " was written");
}

Result<std::string, StateError> finish_crl(ShellState& state, const IntentRecord& record) {
  const fs::path& dir = state.state_dir();
  const std::string ca(GRELK_TRY(required(record, "ca", dir)));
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
  if (!is_missing(written.error())) return unexpected(state_entry_error(written.error()));
  if (!it->second.crl_pem) return "Finished " + what + ": it holds no CRL to copy" + left_text;
  auto crl = core::crl::Crl::from_pem(*it->second.crl_pem);
  if (!crl) return "Finished " + what + ": its stored text does not decode, no copy written" + left_text;
  write_crl_copy(dir, ca, *number, crl->der());
  return "Finished " + what + ": wrote " + copy + " again" + left_text;
}

Result<std::string, StateError> finish_replace(ShellState& state, const IntentRecord& record) {
  const auto components = record.all("in");
  if (components.empty()) return unexpected(marker_error(state.state_dir(), "names no directory"));
  std::vector<std::string> names(components.begin(), components.end());
  std::string where;
  for (const auto& name : names) where += (where.empty() ? "" : "/") + name;
  const std::size_t removed = GRELK_TRY(remove_leftovers(state.state_dir(), names));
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

Result<void, StateError> sync_directory(const fs::path& dir) {
  common::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return unexpected(StateError::io(IoError::last()));
  return {};
}

}  // namespace

std::optional<std::string_view> IntentRecord::first(std::string_view key) const {
  for (const auto& field : fields) {
    if (field.key == key) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> IntentRecord::last(std::string_view key) const {
  auto values = all(key);
  if (values.empty()) return std::nullopt;
  return values.back();
}

std::vector<std::string_view> IntentRecord::all(std::string_view key) const {
  std::vector<std::string_view> values;
  for (const auto& field : fields) {
    if (field.key == key) values.emplace_back(field.value);
  }
  return values;
}

std::string render_intent_field(std::string_view key, std::string_view value) {
  return std::string(key) + " " + hex::encode(as_bytes(value)) + "\n";
}

std::string render_intent(const IntentRecord& record) {
  std::string text = std::string(kind_name(record.kind)) + "\n";
  for (const auto& field : record.fields) text += render_intent_field(field.key, field.value);
  return text;
}

Result<std::optional<IntentRecord>, StateError> parse_intent(std::string_view text) {
  if (text.size() > kMaxIntentBytes) {
    return unexpected(StateError::invalid("is larger than " + std::to_string(kMaxIntentBytes) + " bytes"));
  }
  // Only whole lines count: a kill while one was written cut it short.
  text = text.substr(0, text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  if (text.empty()) return std::optional<IntentRecord>();
  IntentRecord record;
  std::size_t at = text.find('\n');
  const auto kind = kind_of(text.substr(0, at));
  if (!kind) return unexpected(StateError::invalid("names no kind of change the shell makes"));
  record.kind = *kind;
  for (std::size_t line_number = 2; ++at < text.size(); ++line_number) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end - at);
    at = end;
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    if (space == std::string_view::npos || !is_key(key)) {
      return unexpected(StateError::invalid("line " + std::to_string(line_number) + " is not a field"));
    }
    const std::string_view digits = line.substr(space + 1);
    auto value = hex::decode(digits);
    if (!value || std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
      return unexpected(StateError::invalid("line " + std::to_string(line_number) + " holds no hexadecimal value"));
    }
    record.fields.push_back({std::string(key), std::string(value->begin(), value->end())});
  }
  return std::optional<IntentRecord>(std::move(record));
}

bool intent_pending(const fs::path& state_dir) {
  struct stat st {};
  return ::lstat((state_dir / kMarker).c_str(), &st) == 0;
}

Result<void, StateError> finish_interrupted_command(ShellState& state) {
  const fs::path& dir = state.state_dir();
  auto opened = common::open_state_entry(dir, kMarker, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    if (is_missing(opened.error())) return {};
    return unexpected(state_entry_error(opened.error()));
  }
  auto text = common::read_whole_fd(opened->get(), kMaxIntentBytes);
  if (!text) return unexpected(marker_error(dir, "cannot be read: " + text.error().message()));
  opened->close();
  auto parsed = parse_intent(as_text(*text));
  if (!parsed) return unexpected(marker_error(dir, parsed.error().text()));
  std::string outcome = "Removed the marker of a command that had not begun";
  if (*parsed) outcome = GRELK_TRY(finish(state, **parsed));
  if (::unlink((dir / kMarker).c_str()) != 0 && errno != ENOENT) {
    return unexpected(marker_error(dir, "cannot be removed: " + IoError::last().message()));
  }
  log::info(kOrigin, outcome);
  return {};
}

Result<Intent, StateError> Intent::begin(ShellState& state, IntentKind kind, std::vector<IntentField> fields) {
  const fs::path& dir = state.state_dir();
  GRELK_TRY_VOID(finish_interrupted_command(state));
  const std::string text = render_intent(IntentRecord{kind, std::move(fields)});
  if (text.size() > kMaxIntentBytes) {
    return unexpected(StateError::invalid("The change is too large to announce in " + (dir / kMarker).string()));
  }
  auto opened = common::open_state_entry(dir, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
  if (!opened) return unexpected(state_entry_error(opened.error()));
  Intent intent(state, std::move(*opened));
  // Owner-only whatever the umask: it names what the command does.
  auto written = [&]() -> Result<void, StateError> {
    if (::fchmod(intent.fd_.get(), 0600) != 0) return unexpected(StateError::io(IoError::last()));
    if (auto all = common::write_all(intent.fd_.get(), as_bytes(text)); !all) {
      return unexpected(StateError::io(all.error()));
    }
    if (::fsync(intent.fd_.get()) != 0) return unexpected(StateError::io(IoError::last()));
    return sync_directory(dir);
  }();
  if (!written) {
    // Nothing has changed yet: the marker goes with nothing to finish.
    intent.fd_.close();
    ::unlink((dir / kMarker).c_str());
    return unexpected(std::move(written).error());
  }
  return intent;
}

Intent::Intent(Intent&& other) noexcept : state_(other.state_), fd_(std::move(other.fd_)) {}

Intent::~Intent() {
  if (!fd_.valid()) return;
  fd_.close();
  if (auto finished = finish_interrupted_command(*state_); !finished) {
    log::warn(kOrigin, finished.error().text() + "; the next command tries again");
  }
}

Result<void, StateError> Intent::add(std::string_view key, std::string_view value) {
  const std::string line = render_intent_field(key, value);
  if (auto written = common::write_all(fd_.get(), as_bytes(line)); !written) {
    return unexpected(StateError::io(written.error()));
  }
  if (::fsync(fd_.get()) != 0) return unexpected(StateError::io(IoError::last()));
  return {};
}

void Intent::done() {
  if (!fd_.valid()) return;
  fd_.close();
  // Left behind, the marker is harmless: what it names is all done, and the
  // next command finds that so.
  if (::unlink((state_->state_dir() / kMarker).c_str()) != 0 && errno != ENOENT) {
    log::warn(kOrigin,
              "Could not remove " + (state_->state_dir() / kMarker).string() + ": " + IoError::last().message());
  }
}

}  // namespace grelk::shell
