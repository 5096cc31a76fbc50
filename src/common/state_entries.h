#pragma once
// May the shell use this entry of its state directory?
//
// The shell's own entries (state.json, state.lock, audit.log, certs, crls,
// backups, the CA directories) are used only when someone trusted owns
// them: the user running the shell (real or effective), root, or the owner
// of the state directory itself, to whom `security harden` run as root
// hands the whole directory, and in which root must still work afterwards.
// A state directory that others can write into (an operator's mistake)
// would otherwise let another local user plant a link that receives a
// backup, a key or an audit entry, or a state of their own.
//
// A symbolic link among the entries is followed only when the link itself
// has a trusted owner, and what it leads to must have one too: an
// operator's own link to another disk keeps working.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"
#include "core/result.h"

namespace grelk::common {

// The shell's own entries of a state directory, besides one directory per
// CA named after its id.
inline constexpr const char* kStateFileEntry = "state.json";
inline constexpr const char* kLockFileEntry = "state.lock";
inline constexpr const char* kAuditLogEntry = "audit.log";
inline constexpr const char* kCertsEntry = "certs";
inline constexpr const char* kCrlsEntry = "crls";
inline constexpr const char* kBackupsEntry = "backups";
// The marker of a command that changes several entries: written before its
// first change and removed after its last, so that the next shell finishes
// or undoes what a kill interrupted. Never archived or restored.
inline constexpr const char* kIntentMarkerEntry = "intent.pending";

// Nothing when the entry `name` of `state_dir` may be used, or when there is
// none. Failures: Permission naming the entry and its owner ("Refusing to
// use <path>: ..."), or a `name` that is no single entry (common/state_names.h);
// Io when the entry or the directory cannot be examined.
Result<void, Error> check_state_entry(const std::filesystem::path& state_dir, std::string_view name);

// open(2) of the entry with `flags` (O_CLOEXEC is added) and `mode`, checked
// as above; the owner that counts is that of the file actually opened, so a
// file swapped in after the check is refused all the same. When there was no
// entry, a link that appears meanwhile is not followed. With O_NOFOLLOW in
// `flags` a link is never opened. Failures: as check_state_entry; Io with
// the open's error (ENOENT when there is nothing to open).
Result<UniqueFd, Error> open_state_entry(const std::filesystem::path& state_dir, std::string_view name, int flags,
                                         mode_t mode = 0);

// open(2) with `flags` of the entry that `components` name below the state
// directory, reached one component at a time: the first is opened as
// open_state_entry opens a directory, every later one without following a
// link, and each directory on the way and the entry itself must have an
// owner trusted as above. A component that is not a plain name (empty, ".",
// "..", holding "/" or NUL) is refused before any is used. Failures: as
// open_state_entry; Permission for a component that is no plain name.
Result<UniqueFd, Error> open_state_path(const std::filesystem::path& state_dir,
                                        const std::vector<std::string>& components, int flags);

// Makes the directory `name` in `state_dir` when it is missing (0755 less
// the umask), then checks the entry: a directory that someone else made
// meanwhile is refused. Failures: as check_state_entry.
Result<void, Error> make_state_directory(const std::filesystem::path& state_dir, std::string_view name);

}  // namespace grelk::common
