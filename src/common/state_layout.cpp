/*
 * Answers lookups against one fixed table of the names at the top of a state directory.
 * find_top_entry scans the table, and is_reserved_top_name separates services' names from the
 * shell's and the operator's. ca_directories lists the other directories that state.json names or
 * that hold ca.crt or ca.key.
 */
#include "common/state_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "common/state_entries.h"

namespace grelk::common {
namespace {

using enum EntryKind;
using enum EntryRole;

// Columns follow TopEntry's field order, and the row order is the archive order; there are exactly
// 27 rows, as the array size says.
constexpr std::array<TopEntry, 27> kTopEntries = {{
    // name                    kind       role      backup sensitive keys
    {"ca", Either, Service, true, true, false},
    {"tls", Either, Service, true, true, false},
    {"accounts", Either, Service, true, false, false},
    {"acme-config.json", Either, Service, true, false, false},
    {"est-config.json", Either, Service, true, false, false},
    {"scep-config.json", Either, Service, true, false, false},
    {"ocsp-config.json", Either, Service, true, false, false},
    {"api-config.json", Either, Service, true, false, false},
    {"web-config.json", Either, Service, true, false, false},
    {"config.json", Either, Service, true, false, false},
    {"grelk.db", Either, Service, true, true, false},
    {"crl", Either, Service, true, false, false},
    {"est", Either, Service, true, true, false},
    {"scep", Either, Service, true, true, false},
    {"ocsp", Either, Service, true, false, false},
    {kStateFileEntry, File, Shell, true, true, true},
    {kCertsEntry, Directory, Shell, true, true, false},
    {kCrlsEntry, Directory, Shell, true, false, false},
    {kAuditLogEntry, File, Shell, true, false, false},
    // Never archived: copies and transient files of the running shell,
    // earlier backups, and markers that only mean something where they were
    // written.
    {kStateBackupEntry, File, Shell, false, true, true},
    {kStateTempEntry, File, Shell, false, true, true},
    {kLockFileEntry, File, Shell, false, false, false},
    {kBackupsEntry, Directory, Shell, false, true, false},
    {kIntentMarkerEntry, File, Shell, false, false, false},
    {kRestoreStagingEntry, Directory, Shell, false, true, false},
    {kRestoreMarkerEntry, File, Shell, false, false, false},
    {kLockMarkerEntry, Either, Operator, false, false, false},
}};

}  // namespace

std::span<const TopEntry> top_entries() { return kTopEntries; }

// A linear scan; the pointer it returns points into the static table and stays valid for the whole
// run.
const TopEntry* find_top_entry(std::string_view name) {
  for (const TopEntry& entry : kTopEntries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// "state.json" (Shell) and "CA_LOCKED" (Operator) give true, while "ca" (Service) and an unknown
// name give false, so a service's directory may still be a CA's.
bool is_reserved_top_name(std::string_view name) {
  const TopEntry* entry = find_top_entry(name);
  return entry && entry->role != EntryRole::Service;
}

bool is_ca_file(std::string_view name) { return name == kCaCertificateFile || name == kCaKeyFile; }

bool is_ca_directory(std::string_view name, bool named_by_state, bool holds_ca_file) {
  return !is_reserved_top_name(name) && (named_by_state || holds_ca_file);
}

std::vector<std::string> ca_directories(const StateDirectory& dir,
                                        const std::set<std::string, std::less<>>& state_ca_ids) {
  std::vector<std::string> found;
  auto names = dir.names();
  if (!names) return found;
  for (auto& name : *names) {
    if (is_reserved_top_name(name)) continue;
    struct stat st {};
    // Flags 0 follow a symbolic link, so an operator's link to a directory counts; a failed stat
    // or a non-directory is skipped.
    if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto holds = [&](const char* file) { return ::fstatat(dir.fd(), (name + "/" + file).c_str(), &st, 0) == 0; };
    const bool named = state_ca_ids.contains(name);
    // When the name is in state_ca_ids, the || stops before either file is looked up; holds
    // overwrites st, which is no longer needed here.
    if (is_ca_directory(name, named, named || holds(kCaCertificateFile) || holds(kCaKeyFile))) {
      found.push_back(std::move(name));
    }
  }
  // Sorted so that the result does not depend on the order the directory lists its entries.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace grelk::common
