#pragma once
// Backups of a state directory: a gzip-compressed tar archive holding
// "manifest.json" and "data.tar.gz" (the archived files), optionally sealed
// in the password container, and its restore into a directory.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive_writer.h"
#include "common/error.h"
#include "common/manifest.h"
#include "common/state_layout.h"
#include "core/bytes.h"
#include "core/result.h"

namespace grelk::common {

inline constexpr std::string_view kGrelkVersion = "0.3.0-beta.9";

// SHA-256 of `data` as 64 lower-case hex digits.
std::string calculate_checksum(ByteView data);

// Archives the selection found in `source_dir` into a new file
// "grelk_backup_<word>_<%Y%m%d_%H%M%S>[.enc].tar.gz" in `output_dir` and
// returns its path. The file is created 0600 and never replaces an existing
// one (a second backup of the same kind in the same second fails with Io).
// Under a lock of `output_dir`, the temporary files that a backup stopped
// before its rename left there (this user's) are removed first.
// The selection: the entries of the state directory's table that a backup
// carries (state_layout.h), the services' first, with every CA's directory
// (`state_ca_ids`: the CAs of the state.json in `source_dir`) after
// state.json. Everything read, and the state
// directory's backups/ when it is `output_dir`, is reached by the state
// directory's owner rule (state_entries.h): an entry another user owns,
// their link, the directory owner's link out of it or a file linked in from
// elsewhere stops the backup with the refusal; a trusted link to a file is
// archived with its target's bytes, one to a directory only at the top.
Result<std::filesystem::path, Error> create_backup(const std::filesystem::path& source_dir,
                                                   const std::filesystem::path& output_dir, BackupType type,
                                                   bool encrypt, std::optional<std::string_view> passphrase,
                                                   const std::vector<std::string>& state_ca_ids = {});

// Whether `name` has the form create_backup gives its archives'
// names: "grelk_backup_" ... ".tar.gz".
bool is_backup_archive_name(std::string_view name);

// The per-file step of create_backup: reads the open file `fd` (whose
// metadata is `st`; `full_path` names it), records its FileInfo under the
// relative path and appends its member.
Result<void, Error> add_file_to_backup(OverlappedTarGzWriter& archive, std::map<std::string, FileInfo>& files, int fd,
                                       const struct stat& st, const std::filesystem::path& full_path,
                                       const std::filesystem::path& relative_path, bool sensitive);

// Why the backup's state.json would not load, as the caller's check says.
struct StateFileRefusal {
  std::string reason;
  bool out_of_memory = false;  // the check itself ran out: not the backup's fault
};

// Zero bytes that follow the content handed to check_state_file, so that a
// reader that needs them (a JSON parser reading in place) has the text once.
inline constexpr std::size_t kStateFilePadding = 64;

struct RestoreOptions {
  // Whether the backup's state.json (when it holds one) loads, asked before
  // anything of it is written; when it does, the ids of its CAs, whose
  // directories stand at the top of the state directory. `content` is
  // followed by kStateFilePadding readable zero bytes.
  std::function<Result<std::vector<std::string>, StateFileRefusal>(ByteView content)> check_state_file;
  // Called after each step that changes the disk: a staged file, the staging
  // directory on disk, the marker in place, a moved entry, the marker gone,
  // the staging directory gone.
  std::function<void()> on_step;
};

// Checks and unpacks a backup into `target_dir` and returns its manifest.
// A container (told by its magic bytes) is opened with `passphrase`.
//
// Every member is checked and then written into the staging directory as it
// is inflated; any refusal drops what was staged, and the target ends as it
// was. Refused: absolute paths, ".." components, a NUL in a name, paths
// nested too deeply, links, devices, FIFOs, a member at a name of the
// state directory's table that no backup carries (state_layout.h: the
// running shell's lock, markers, state copies and backups/, the operator's
// CA_LOCKED), a directory where the shell keeps a file (state.json,
// audit.log) or a file where it keeps a directory (certs, crls, a CA's
// directory: is_ca_directory with the backup's state.json); in the target, a link or a non-directory where a
// directory must be, a directory where a file goes, a directory on another
// file system, an entry at any depth that the state directory's owner rule
// refuses (checked again as each is moved into); a state.json that
// check_state_file refuses, and files that would not fit. Each file's
// checksum is compared with the manifest (a mismatch is a WARN) and set-id
// bits are cleared with a WARN.
//
// Files are staged 0600 until given their mode (permission bits without
// other-write, without group-write for the shell's own files, 0600 for
// state.json and the keys; directories made 0755) and put on disk; the
// marker is put in place and on disk; the staged entries are moved over the
// live ones (files the backup does not hold stay; a directory moves whole
// only where none exists), state.json last, and put on disk; then the
// marker and the staging directory are removed. The caller holds the state
// directory's lock throughout. After a failure (or a kill) once the marker
// is in place, finish_restore completes the restore. Running out of memory
// ends it with a Restore error saying so.
Result<BackupManifest, Error> restore_backup(const std::filesystem::path& backup_path,
                                             const std::filesystem::path& target_dir,
                                             std::optional<std::string_view> passphrase,
                                             const RestoreOptions& options = {});

// True when a restore into `state_dir` began moving files and has not
// finished: the directory may hold old and new files side by side.
bool restore_pending(const std::filesystem::path& state_dir);

// With the state directory's lock held, before state.json is read: finishes
// a restore whose marker is in place, and removes a staging directory
// without one. Failures name the entry that stopped it.
Result<void, Error> finish_restore(const std::filesystem::path& state_dir, const RestoreOptions& options = {});

}  // namespace grelk::common
