#pragma once
// What stands at the top of a state directory: one table of every name the
// shell keeps there and of the CA's network services it backs up, with the
// kind each must be and whether a backup carries it. Backup create archives
// the carried ones (and the CA directories), restore refuses a member at a
// name no backup carries and one of the other kind, security audit and
// harden look at the files named here, and the save writes its copies under
// these names. A name is added here, once, and every one of them follows.
//
// Besides these names, the top holds one directory per CA (see
// is_ca_directory).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grelk::common {

class StateDirectory;

// The shell's own entries.
inline constexpr const char* kStateFileEntry = "state.json";
// The previous state.json, kept by every save; it holds every key too.
inline constexpr const char* kStateBackupEntry = "state.json.bak";
// The new text of a save before it is renamed over state.json.
inline constexpr const char* kStateTempEntry = "state.json.tmp";
inline constexpr const char* kLockFileEntry = "state.lock";
inline constexpr const char* kAuditLogEntry = "audit.log";
inline constexpr const char* kCertsEntry = "certs";
inline constexpr const char* kCrlsEntry = "crls";
inline constexpr const char* kBackupsEntry = "backups";
// The marker of a command that changes several entries: written before its
// first change and removed after its last, so that the next shell finishes
// or undoes what a kill interrupted.
inline constexpr const char* kIntentMarkerEntry = "intent.pending";
// A restore in progress: the directory its members are written into first,
// and the marker that says they are all there and may be moved into place.
inline constexpr const char* kRestoreStagingEntry = "restore.staging";
inline constexpr const char* kRestoreMarkerEntry = "restore.pending";
// The operator's lock marker: read, never written by the shell.
inline constexpr const char* kLockMarkerEntry = "CA_LOCKED";

// The files of a CA's directory that make it one.
inline constexpr const char* kCaCertificateFile = "ca.crt";
inline constexpr const char* kCaKeyFile = "ca.key";

enum class EntryKind : std::uint8_t {
  File,
  Directory,
  Either,  // a service's entry may be either; the lock marker counts as either
};

// Who puts the entry there.
enum class EntryRole : std::uint8_t {
  Shell,     // the shell writes it
  Service,   // a network service of the CA; the shell only backs it up
  Operator,  // the operator; the shell only reads it
};

struct TopEntry {
  std::string_view name;
  EntryKind kind;
  EntryRole role;
  bool in_backup;   // archived by backup create and accepted by restore
  bool sensitive;   // the manifest's flag for files from it
  bool holds_keys;  // a file holding every CA's key: owner-only
};

// Every entry, in archive order for the ones a backup carries: the
// services' first (their order is the archive's), then the shell's; CA
// directories are archived after state.json, which names them.
std::span<const TopEntry> top_entries();

// The entry of that name, or nothing for a name the table does not hold
// (a CA directory, or something else).
const TopEntry* find_top_entry(std::string_view name);

// True for a name one of the shell's own entries, or the operator's
// marker, has: never a CA directory.
bool is_reserved_top_name(std::string_view name);

// A CA's directory: an entry at the top that none of the shell's own names
// has, named after a CA of the state.json that goes with it (the live one,
// or the backup's) or holding ca.crt or ca.key. A service's directory may
// be one too ("ca" holding ca.crt), and is then kept as a CA's.
bool is_ca_directory(std::string_view name, bool named_by_state, bool holds_ca_file);

// True for ca.crt and ca.key.
bool is_ca_file(std::string_view name);

// The CA directories at the top of `dir`, sorted by name: the directories
// (an operator's link to one followed) that is_ca_directory accepts, with
// `state_ca_ids` the CAs of the state.json that goes with it. Only where to
// look is decided here; what is read is reached by the owner rule.
std::vector<std::string> ca_directories(const StateDirectory& dir, const std::set<std::string, std::less<>>& state_ca_ids);

}  // namespace grelk::common
