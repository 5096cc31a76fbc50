/*
 * Renders, parses and writes the intent marker of the state directory. A record becomes a kind
 * line followed by one line per field with its value hex-encoded, and parse_intent reverses that
 * and refuses any other form. Intent::begin creates the marker, makes it owner-only, and syncs
 * both the file and the directory. add then appends and syncs one field at a time, and done closes
 * and removes the marker. The destructor removes nothing, so a dropped Intent leaves the marker in
 * place.
 */
#include "shell/state/intent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/safe_files.h"
#include "common/state_entries.h"
#include "core/durable_files.h"
#include "core/encoding/hex.h"
#include "core/log.h"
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
// One table serves both directions, so each kind and each name must appear once; kind_name gives
// an empty name for a kind not listed.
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

// Keys are non-empty runs of lower-case letters and underscores: "admin_cn" passes, "Ca" and
// "audit-size" do not.
bool is_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

std::optional<std::string_view> IntentRecord::first(std::string_view key) const {
  for (const auto& field : fields) {
    if (field.key == key) return std::string_view(field.value);
  }
  return std::nullopt;
}

// Goes through all and so scans every field: serial fields "1", "2", "3" give "3".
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

// Hex-encoding keeps spaces and line feeds in a value from breaking the line form: key "ca" with
// value "ab" gives "ca 6162\n".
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
  // No line feed at all means even the kind line was cut short, which gives no record rather than
  // an error.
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
    // The key is everything before the first space; an empty line or one without a space fails
    // here.
    if (space == std::string_view::npos || !is_key(key)) {
      return unexpected(StateError::invalid("line " + std::to_string(line_number) + " is not a field"));
    }
    const std::string_view digits = line.substr(space + 1);
    auto value = hex::decode(digits);
    // Upper-case digits are refused on top of whatever decode rejects, so "ca 4A" fails and only
    // the lower-case form that rendering produces is read.
    if (!value || std::any_of(digits.begin(), digits.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
      return unexpected(StateError::invalid("line " + std::to_string(line_number) + " holds no hexadecimal value"));
    }
    record.fields.push_back({std::string(key), std::string(value->begin(), value->end())});
  }
  return std::optional<IntentRecord>(std::move(record));
}

Result<Intent, StateError> Intent::begin(ShellState& state, IntentKind kind, std::vector<IntentField> fields) {
  const fs::path& dir = state.state_dir();
  const std::string text = render_intent(IntentRecord{kind, std::move(fields)});
  // The size is checked before the disk is touched, so an oversized change leaves no marker
  // behind.
  if (text.size() > kMaxIntentBytes) {
    return unexpected(StateError::invalid("The change is too large to announce in " + (dir / kMarker).string()));
  }
  // An earlier marker is never written over: the recovery before each
  // changing command has removed it, or that command was refused.
  auto opened = [&]() -> Result<common::UniqueFd, common::Error> {
    const common::StateDirectory root = GRELK_TRY(common::StateDirectory::open(dir));
    // O_APPEND makes each later add land after what is already written.
    return root.create(kMarker, O_WRONLY | O_APPEND, 0600);
  }();
  if (!opened) return unexpected(state_entry_error(opened.error()));
  Intent intent(state, std::move(*opened));
  // Owner-only whatever the umask: it names what the command does.
  auto written = [&]() -> Result<void, StateError> {
    if (::fchmod(intent.fd_.get(), 0600) != 0) return unexpected(StateError::io(IoError::last()));
    if (auto all = core::write_all(intent.fd_.get(), text); !all) return unexpected(StateError::io(all.error()));
    if (auto synced = core::sync_file(intent.fd_.get()); !synced) return unexpected(StateError::io(synced.error()));
    // The directory is synced as well, so the marker's name, not only its content, is on disk
    // before the first step.
    if (auto synced = core::sync_directory(dir); !synced) return unexpected(StateError::io(synced.error()));
    return {};
  }();
  // On a write or sync failure the descriptor is closed before the marker is unlinked. Only the
  // write failure is returned, and unlink's result is not checked.
  if (!written) {
    // Nothing has changed yet: the marker goes with nothing to finish.
    intent.fd_.close();
    ::unlink((dir / kMarker).c_str());
    return unexpected(std::move(written).error());
  }
  return intent;
}

Intent::Intent(Intent&& other) noexcept : state_(other.state_), fd_(std::move(other.fd_)) {}

Intent::~Intent() = default;

Result<void, StateError> Intent::add_made(const common::DirectoryIdentity& made) {
  // The identity is written as decimal device and inode joined by a colon: device 2049 and inode
  // 131 give "2049:131", which add then hex-encodes.
  return add("made", std::to_string(made.device) + ":" + std::to_string(made.inode));
}

// Only the file is synced, because begin already synced the directory that holds its name.
Result<void, StateError> Intent::add(std::string_view key, std::string_view value) {
  const std::string line = render_intent_field(key, value);
  if (auto written = core::write_all(fd_.get(), line); !written) return unexpected(StateError::io(written.error()));
  if (auto synced = core::sync_file(fd_.get()); !synced) return unexpected(StateError::io(synced.error()));
  return {};
}

void Intent::done() {
  // Returns early once fd_ holds no descriptor, as after an earlier done.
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
