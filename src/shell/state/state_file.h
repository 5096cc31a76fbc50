#pragma once
// The state directory's files on disk: the lock that keeps a second shell
// out ("state.lock"), and the save that replaces state.json in one step,
// keeping the file it replaces as state.json.bak.

#include <filesystem>
#include <utility>

#include "common/file_io.h"
#include "core/result.h"
#include "shell/state/records.h"
#include "shell/state/state_error.h"

namespace grelk::shell {

// Owns the lock on a state directory; released when destroyed.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  explicit DirectoryLock(common::UniqueFd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }
  // True when the lock is held on the file now at `path` (not on one that
  // was since removed or replaced).
  bool holds(const std::filesystem::path& path) const;

 private:
  common::UniqueFd fd_;
};

// Takes the lock on the state directory, making "state.lock" when it is
// missing. A directory this process cannot write is read without a lock (no
// save of it can succeed); a lock another process holds is refused at once.
Result<DirectoryLock, StateError> lock_directory(const std::filesystem::path& state_dir);

// Writes `data` as the directory's state.json: state.json.tmp (owner-only)
// is written and synced, the previous file becomes state.json.bak, the new
// one replaces state.json in one step and the directory is synced. Once it
// succeeds, state.json holds `data` (a failed sync of the directory is only
// warned about); when it fails, state.json is as it was.
Result<void, StateError> write_state_file(const std::filesystem::path& state_dir, const PersistedState& data);

}  // namespace grelk::shell
