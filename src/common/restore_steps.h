#pragma once
// What the restore's three files share. restore.cpp reads the backup and
// checks it, and what stands in the target, before anything is staged;
// restore_staging.cpp checks each member and stages it; restore_moves.cpp
// moves what is staged into place, with the marker that lets whoever comes
// next finish it. Internal to them: the API is backup.h's.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backup.h"
#include "common/state_entries.h"
#include "core/durable_files.h"

namespace grelk::common::restore_steps {
namespace fs = std::filesystem;

inline constexpr std::string_view kOrigin = "grelk_common::backup";

// A backup of a state directory is four levels deep at most
// (certs/<serial>/<file>); far deeper paths only serve to exhaust the stack
// of whatever walks the tree later.
inline constexpr std::size_t kMaxMemberDepth = 32;

inline Error out_of_memory() {
  return Error::restore_out_of_memory("Out of memory: the restore needs more memory than this process may have; "
                                      "the state directory was not changed");
}

// An error of the archive or the disk; running out of memory is told as such.
inline Error io_error(IoError e) {
  if (e.code() == ENOMEM) return out_of_memory();
  return Error::io(std::move(e));
}

// The operating system's error of the last call, naming the path it was about.
inline Error io_error_at(const std::string& path) {
  if (errno == ENOMEM) return out_of_memory();
  return Error::io(IoError::other(path + ": " + IoError::last().message()));
}

inline void step(const RestoreOptions& options) {
  if (options.on_step) options.on_step();
}

inline std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// A failure of the state directory's opener, naming the path it was about
// (a refusal names it already).
inline Error entry_error(Error error, const std::string& path) {
  if (!error.cause()) return error;
  if (error.cause()->code() == ENOMEM) return out_of_memory();
  return Error::io(IoError::other(path + ": " + error.cause()->message()));
}

inline Result<void, Error> sync_file_system(int fd, const std::string& path) {
  if (auto synced = core::sync_file_system(fd); !synced) {
    return unexpected(Error::io(IoError::other(path + ": " + synced.error().message())));
  }
  return {};
}

// Why what stands in the live directory at `path` (its metadata, a link not
// followed) keeps the member `member` from being moved into place, if it
// does: where a directory goes (the member's own, or one on the way to it)
// only a directory on the target's file system (`device`) will do, and
// where a file goes anything but a directory. The owner rule has passed it.
std::optional<Error> in_the_way(const std::string& member, const std::string& path, const struct stat& live,
                                bool directory, dev_t device);

// Refuses the member when something in the live directory would stop its
// file or directory from being moved into place later: a link or a
// non-directory where a directory must be, a directory where a file goes,
// another file system, or an entry, at any depth, that the state
// directory's owner rule refuses. Only then can a restore, once begun,
// always be finished.
class LiveCheck {
 public:
  LiveCheck(StateDirectory root, dev_t device) : root_(std::move(root)), device_(device) {}

  Result<void, Error> check(const std::vector<std::string>& parts, bool directory);

 private:
  StateDirectory root_;
  dev_t device_;
  std::vector<std::pair<std::string, StateDirectory>> open_;
  std::set<std::string, std::less<>> missing_;
};

// The manifest once read, and the data archive's checksum compared with
// it: the faults a backup shows first.
Result<BackupManifest, Error> checked_manifest(Result<BackupManifest, Error>& read, const std::string& actual);

// Checks and writes every member of the data archive into a fresh staging
// directory, then, with the manifest read and every check passed, puts it
// on disk and places the marker.
Result<BackupManifest, Error> stage_all(const fs::path& target_dir, ByteView data_archive,
                                        Result<BackupManifest, Error>& read_manifest,
                                        const std::string& actual, std::optional<LiveCheck> live,
                                        std::optional<std::uint64_t> available, const RestoreOptions& options);

// Places the marker that names the staging directory (written inside it,
// then renamed into place: whole or not at all) and puts it on disk.
Result<void, Error> place_marker(const StateDirectory& root, int staging, const RestoreOptions& options);

// Moves the staged files into place, state.json last, then removes the
// staging directory and, last, the marker: a staging directory without its
// marker is then always one whose restore did not begin. The marker is in
// place and on disk.
Result<void, Error> complete(const fs::path& state_dir, const RestoreOptions& options);

}  // namespace grelk::common::restore_steps
