// The shell's state: the records of its CAs, certificates and CRLs and
// their API. The records are read from state.json by state_text.cpp and
// written back by state_file.cpp; how their memory is managed, and why:
// bench/README.md.

#include "shell/state/shell_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <simdjson.h>

#include "common/backup.h"
#include "common/file_io.h"
#include "common/state_layout.h"
#include "core/left_to_exit.h"
#include "core/log.h"
#include "shell/state/state_file.h"
#include "shell/state/state_json.h"
#include "shell/state/state_text.h"
#include "shell/state/unfinished_changes.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "grelk_shell::state";
constexpr const char* kStateFile = common::kStateFileEntry;
constexpr const char* kLockFile = common::kLockFileEntry;

// Puts the record under `key`, replacing any, and returns what puts the map
// back as it was.
template <typename Map>
std::function<void()> put_record(Map& map, const std::string& key, typename Map::mapped_type record) {
  auto previous = std::make_shared<typename Map::node_type>(map.extract(key));
  map.emplace(key, std::move(record));
  return [&map, key, previous] {
    map.erase(key);
    if (!previous->empty()) map.insert(std::move(*previous));
  };
}

void log_loaded(const fs::path& file, const PersistedState& data) {
  log::info(kOrigin, "Loaded state from " + file.string() + ": " + std::to_string(data.cas.size()) + " CAs, " +
                         std::to_string(data.certificates.size()) + " certs, " + std::to_string(data.crls.size()) +
                         " CRLs");
}

bool ascii_lower_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

Result<PersistedState, StateError> parse_state_content(ByteView padded_content) {
  static_assert(common::kStateFilePadding >= kJsonPadding);
  return parse_state_text(std::string_view(reinterpret_cast<const char*>(padded_content.data()), padded_content.size()));
}

bool lock_marker_present(const fs::path& state_dir, const fs::path& system_marker) {
  struct stat st {};
  return ::stat((state_dir / common::kLockMarkerEntry).c_str(), &st) == 0 || ::stat(system_marker.c_str(), &st) == 0;
}

ShellState::ShellState(fs::path state_dir, PersistedState data, bool locked, DirectoryLock lock,
                       fs::path system_lock_marker)
    : state_dir_(std::move(state_dir)),
      data_(std::move(data)),
      locked_(locked),
      lock_(std::move(lock)),
      system_lock_marker_(std::move(system_lock_marker)) {}

Result<ShellState, StateError> ShellState::load(fs::path state_dir, StateOptions options) {
  if (auto made = common::make_directories(state_dir); !made) return unexpected(StateError::io(made.error()));
  DirectoryLock lock = GRELK_TRY(lock_directory(state_dir));
  ShellState state(std::move(state_dir), PersistedState{}, false, std::move(lock),
                   std::move(options.system_lock_marker));
  // What a restore or a command left half-done is finished or undone before
  // anything runs; the recovery reads the records once no restore is left
  // half-way. A command's marker that cannot be acted on leaves the state
  // open to reading; anything that keeps the records from being read stops
  // the start.
  auto recovered = state.recover();
  if (!state.read_) return unexpected(std::move(recovered).error());
  return state;
}

Result<void, StateError> ShellState::read_records() {
  const fs::path file = state_dir_ / kStateFile;
  std::optional<PersistedState> loaded = GRELK_TRY(read_state_file(state_dir_));
  if (loaded) {
    data_ = std::move(*loaded);
    log_loaded(file, data_);
  } else {
    data_ = PersistedState{};
    log::info(kOrigin, "No existing state found, starting fresh");
  }
  dirty_ = false;
  read_ = true;
  test_lock_markers();
  return {};
}

void ShellState::leave_records_to_exit() {
  for (auto& [id, ca] : data_.cas) {
    if (ca.private_key_pem) ca.private_key_pem->wipe();
  }
  for (auto& [serial, certificate] : data_.certificates) {
    if (certificate.private_key_pem) certificate.private_key_pem->wipe();
  }
  core::leave_to_exit(data_);
  data_ = PersistedState{};
  // Without its records, a save would write an empty state over the file.
  change_refusal_ = "The state's records were let go of before the process ends";
}

Result<void, StateError> ShellState::recover() {
  auto recovered = recover_unfinished_changes(*this);
  if (recovered) {
    unfinished_recovery_.reset();
    return {};
  }
  // Without records there is nothing to run meanwhile: the load fails with
  // the reason instead.
  if (!read_) return recovered;
  StateError error = std::move(recovered).error();
  const std::string why = error.kind() == StateError::Kind::Invalid ? error.text() : error.message();
  // Said once per reason: the interactive shell tries again before each
  // changing command.
  if (unfinished_recovery_ != why) log::warn(kOrigin, why);
  unfinished_recovery_ = why;
  return unexpected(std::move(error));
}

Result<void, StateError> ShellState::reload() {
  auto refuse = [&](StateError error) {
    change_refusal_ = "State could not be reloaded from disk (" + error.message() +
                      "); restart the shell before changing anything";
    return unexpected(StateError::invalid(*change_refusal_));
  };
  if (auto relocked = relock_if_replaced(); !relocked) return refuse(std::move(relocked).error());
  if (auto read = read_records(); !read) return refuse(std::move(read).error());
  change_refusal_.reset();
  return {};
}

Result<void, StateError> ShellState::adopt_restored(std::optional<PersistedState> restored) {
  if (auto relocked = relock_if_replaced(); !relocked) {
    change_refusal_ = "State lock could not be taken again after the restore (" + relocked.error().message() +
                      "); restart the shell before changing anything";
    return unexpected(StateError::invalid(*change_refusal_));
  }
  // Without a state.json in the backup the live one stayed, and so do the
  // records read from it.
  if (restored) {
    data_ = std::move(*restored);
    dirty_ = false;
    log_loaded(state_dir_ / kStateFile, data_);
  }
  change_refusal_.reset();
  test_lock_markers();
  return {};
}

Result<void, StateError> ShellState::relock_if_replaced() {
  // A restore that replaced the lock file would leave this process locking
  // a file nobody else opens any more.
  if (!lock_.held() || lock_.holds(state_dir_ / kLockFile)) return {};
  lock_ = GRELK_TRY(lock_directory(state_dir_));
  return {};
}

void ShellState::test_lock_markers() {
  locked_ = lock_marker_present(state_dir_, system_lock_marker_);
  if (locked_) log::info(kOrigin, "CA is LOCKED — all modifying operations are disabled");
}

Result<void, StateError> ShellState::save() {
  if (change_refusal_) return unexpected(StateError::invalid(*change_refusal_));
  if (!dirty_) return {};
  GRELK_TRY_VOID(write_state_file(state_dir_, data_));
  dirty_ = false;
  return {};
}

Result<void, StateError> ShellState::save_or_undo(const std::function<void()>& undo) {
  const bool was_dirty = dirty_;
  dirty_ = true;
  auto saved = save();
  if (!saved) {
    undo();
    dirty_ = was_dirty;
  }
  return saved;
}

Result<void, StateError> ShellState::add_ca(StoredCa ca) {
  if (auto reason = unwritable_reason(ca)) return unexpected(StateError::invalid("CA record cannot be stored: " + *reason));
  const std::string id = ca.id;
  return save_or_undo(put_record(data_.cas, id, std::move(ca)));
}

Result<const StoredCa*, StateError> ShellState::get_ca(std::string_view id_or_alias) const {
  if (auto it = data_.cas.find(id_or_alias); it != data_.cas.end()) return &it->second;
  // Unicode lower-casing maps no non-ASCII character onto the letters of
  // these words, so folding ASCII is enough.
  std::optional<CaType> wanted;
  if (ascii_lower_equals(id_or_alias, "root")) {
    wanted = CaType::Root;
  } else if (ascii_lower_equals(id_or_alias, "issuing") || ascii_lower_equals(id_or_alias, "intermediate")) {
    wanted = CaType::Intermediate;
  }
  if (wanted) {
    for (const auto& [id, ca] : data_.cas) {
      if (ca.ca_type == *wanted) return &ca;
    }
  }
  return unexpected(StateError::ca_not_found(std::string(id_or_alias)));
}

std::vector<const StoredCa*> ShellState::list_cas() const {
  std::vector<const StoredCa*> list;
  list.reserve(data_.cas.size());
  for (const auto& [id, ca] : data_.cas) list.push_back(&ca);
  std::stable_sort(list.begin(), list.end(),
                   [](const StoredCa* a, const StoredCa* b) { return a->common_name < b->common_name; });
  return list;
}

std::string format_serial(std::uint64_t counter) {
  char text[24];
  std::snprintf(text, sizeof text, "%03" PRIu64, counter);
  return text;
}

Result<std::string, StateError> ShellState::reserve_serial(std::string_view ca_id) {
  auto it = data_.cas.find(ca_id);
  if (it == data_.cas.end()) return unexpected(StateError::ca_not_found(std::string(ca_id)));
  // Certificates are keyed by the serial text alone, so a serial that
  // another CA's counter already produced is passed over.
  std::uint64_t counter = it->second.serial_counter;
  std::string serial;
  do {
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      return unexpected(StateError::invalid("Serial counter of CA " + std::string(ca_id) + " is exhausted"));
    }
    serial = format_serial(++counter);
  } while (data_.certificates.contains(serial));
  // The raised counter stays raised (and dirty) whatever becomes of the
  // saves, so the serial is never handed out twice by this process.
  it->second.serial_counter = counter;
  dirty_ = true;
  return serial;
}

Result<std::string, StateError> ShellState::next_serial(std::string_view ca_id) {
  std::string serial = GRELK_TRY(reserve_serial(ca_id));
  GRELK_TRY_VOID(save());
  return serial;
}

Result<void, StateError> ShellState::update_serial_counter(std::string_view ca_id, std::uint64_t value) {
  auto it = data_.cas.find(ca_id);
  if (it == data_.cas.end()) return unexpected(StateError::ca_not_found(std::string(ca_id)));
  if (value <= it->second.serial_counter) return {};
  it->second.serial_counter = value;
  dirty_ = true;
  return save();
}

Result<void, StateError> ShellState::add_certificate(StoredCertificate certificate) {
  if (auto reason = unwritable_reason(certificate)) {
    return unexpected(StateError::invalid("Certificate record cannot be stored: " + *reason));
  }
  const std::string serial = certificate.serial;
  return save_or_undo(put_record(data_.certificates, serial, std::move(certificate)));
}

Result<const StoredCertificate*, StateError> ShellState::get_certificate(std::string_view serial) const {
  auto it = data_.certificates.find(serial);
  if (it == data_.certificates.end()) return unexpected(StateError::cert_not_found(std::string(serial)));
  return &it->second;
}

std::vector<const StoredCertificate*> ShellState::list_certificates(std::optional<std::string_view> issuer_id) const {
  // The map is ordered by serial already.
  std::vector<const StoredCertificate*> list;
  for (const auto& [serial, certificate] : data_.certificates) {
    if (!issuer_id || certificate.issuer_id == *issuer_id) list.push_back(&certificate);
  }
  // Sorted only when some record's own serial is out of its key's order: a
  // stable sort of a sorted list still compares its way through every merge.
  const auto by_serial = [](const StoredCertificate* a, const StoredCertificate* b) { return a->serial < b->serial; };
  if (!std::is_sorted(list.begin(), list.end(), by_serial)) std::stable_sort(list.begin(), list.end(), by_serial);
  return list;
}

Result<void, StateError> ShellState::revoke_certificate(std::string_view serial, std::string_view reason) {
  auto it = data_.certificates.find(serial);
  if (it == data_.certificates.end()) return unexpected(StateError::cert_not_found(std::string(serial)));
  StoredCertificate& certificate = it->second;
  if (certificate.revoked) return unexpected(StateError::invalid("Certificate already revoked"));
  if (!simdjson::validate_utf8(reason.data(), reason.size())) {
    return unexpected(StateError::invalid("Certificate record cannot be stored: text is not valid UTF-8"));
  }
  StoredCertificate before = certificate.clone();
  certificate.revoked = true;
  certificate.revoked_at = core::UtcDateTime::now();
  certificate.revocation_reason = std::string(reason);
  return save_or_undo([&] { certificate = std::move(before); });
}

Result<void, StateError> ShellState::store_crl(std::string ca_word, StoredCrl crl) {
  if (!simdjson::validate_utf8(ca_word.data(), ca_word.size())) {
    return unexpected(StateError::invalid("CRL record cannot be stored: text is not valid UTF-8"));
  }
  if (auto reason = unwritable_reason(crl)) return unexpected(StateError::invalid("CRL record cannot be stored: " + *reason));
  return save_or_undo(put_record(data_.crls, ca_word, std::move(crl)));
}

}  // namespace grelk::shell
