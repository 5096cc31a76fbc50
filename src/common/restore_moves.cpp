// How a restore moves what it staged into place and finishes. What a
// maintainer must keep true here:
//
// - Once every member is staged and on disk, the marker ("restore.pending")
//   is written inside the staging directory and renamed into place, and
//   put on disk: from there on the restore is finished by whoever comes
//   next (finish_restore at start-up), moving what is staged over the live
//   entries one by one, state.json last. What moved has left the staging
//   directory, so moving again after a kill moves the rest.
// - Each live entry moved into is checked again by the state directory's
//   owner rule (state_entries.h), one component at a time, relative to its
//   parent's open descriptor: someone may have planted it since it was
//   checked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/backup.h"
#include "common/file_io.h"
#include "common/new_entries.h"
#include "common/restore_steps.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "core/durable_files.h"
#include "core/log.h"

namespace grelk::common {
using namespace restore_steps;

Result<void, Error> restore_steps::place_marker(const StateDirectory& root, int staging,
                                                const RestoreOptions& options) {
  const fs::path& target_dir = root.path();
  const std::string marker_path = (target_dir / kRestoreStagingEntry / kRestoreMarkerEntry).string();
  auto created = create_new_file_at(staging, kRestoreMarkerEntry, O_WRONLY, 0600, root.new_entry_owner(), marker_path);
  if (!created) return unexpected(entry_error(std::move(created).error(), marker_path));
  UniqueFd marker = std::move(*created);
  const std::string text = std::string(kRestoreStagingEntry) + "\n";
  if (auto w = core::write_all(marker.get(), text); !w) {
    return unexpected(Error::io(IoError::other(marker_path + ": " + w.error().message())));
  }
  if (!marker.close()) return unexpected(io_error_at(marker_path));
  if (::renameat(staging, kRestoreMarkerEntry, root.fd(), kRestoreMarkerEntry) != 0) {
    return unexpected(io_error_at((target_dir / kRestoreMarkerEntry).string()));
  }
  if (auto synced = sync_file_system(root.fd(), target_dir.string()); !synced) {
    // The marker may not be on disk: the restore did not begin.
    (void)::unlinkat(root.fd(), kRestoreMarkerEntry, 0);
    return unexpected(synced.error());
  }
  step(options);
  return {};
}

namespace {

// The names in the directory, "." and ".." left out, in one order: a move
// interrupted and done again goes the same way.
Result<std::vector<std::string>, Error> sorted_names(int dir_fd, const std::string& path) {
  auto names = names_in(dir_fd);
  if (!names) {
    if (names.error().cause()) errno = names.error().cause()->code();
    return unexpected(io_error_at(path));
  }
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

Result<UniqueFd, Error> open_directory_at(int parent, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return unexpected(io_error_at(path));
  return fd;
}

std::string child_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Moves what the staging directory holds over the live entries: a file
// replaces the live one, a directory moves whole where there is none and is
// entered where there is one. What moved has left the staging directory, so
// doing it again after an interruption moves the rest.
Result<void, Error> move_entry(int staged, const StateDirectory& live, const std::string& name,
                               const std::string& path, std::size_t depth, const RestoreOptions& options);

Result<void, Error> move_tree(int staged, const StateDirectory& live, const std::string& prefix, std::size_t depth,
                              const RestoreOptions& options) {
  if (depth > kMaxMemberDepth) return unexpected(Error::restore("Cannot restore " + prefix + ": nested too deeply"));
  const auto names = GRELK_TRY(sorted_names(staged, prefix.empty() ? "." : prefix));
  for (const auto& name : names) {
    if (depth == 0 && (name == kStateFileEntry || name == kRestoreMarkerEntry)) continue;
    GRELK_TRY_VOID(move_entry(staged, live, name, child_path(prefix, name), depth, options));
  }
  return {};
}

Result<void, Error> move_entry(int staged, const StateDirectory& live, const std::string& name,
                               const std::string& path, std::size_t depth, const RestoreOptions& options) {
  struct stat from {};
  if (::fstatat(staged, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(io_error_at(path));
  }
  // Checked when staged; again here, as someone else may have planted it since.
  auto to = live.examine(name);
  if (!to) return unexpected(entry_error(std::move(to).error(), path));
  if (*to) {
    const bool directory = S_ISDIR(from.st_mode);
    if (auto refused = in_the_way(path, path, **to, directory, from.st_dev)) return unexpected(std::move(*refused));
    if (directory) {
      UniqueFd staged_dir = GRELK_TRY(open_directory_at(staged, name, path));
      const StateDirectory live_dir = GRELK_TRY(live.enter(name));
      return move_tree(staged_dir.get(), live_dir, path, depth + 1, options);
    }
  }
  if (::renameat(staged, name.c_str(), live.fd(), name.c_str()) != 0) return unexpected(io_error_at(path));
  step(options);
  return {};
}

// Removes the directory tree `name` in `parent` without following links.
Result<void, Error> remove_tree(int parent, const std::string& name, const std::string& path, std::size_t depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return unexpected(io_error_at(path));
  if (depth > kMaxMemberDepth + 1) return unexpected(Error::restore("Cannot remove " + path + ": nested too deeply"));
  UniqueFd dir = GRELK_TRY(open_directory_at(parent, name, path));
  for (const auto& child : GRELK_TRY(sorted_names(dir.get(), path))) {
    GRELK_TRY_VOID(remove_tree(dir.get(), child, path + "/" + child, depth + 1));
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(io_error_at(path));
  return {};
}

}  // namespace

Result<void, Error> restore_steps::complete(const fs::path& state_dir, const RestoreOptions& options) {
  const std::string staging_path = (state_dir / kRestoreStagingEntry).string();
  const StateDirectory live = GRELK_TRY(StateDirectory::open(state_dir));
  const int root = live.fd();
  {
    auto staged = live.open(kRestoreStagingEntry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!staged && !(staged.error().cause() && staged.error().cause()->code() == ENOENT)) {
      return unexpected(staged.error());
    }
    if (staged) {
      GRELK_TRY_VOID(move_tree(staged->get(), live, "", 0, options));
      GRELK_TRY_VOID(move_entry(staged->get(), live, kStateFileEntry, kStateFileEntry, 0, options));
      GRELK_TRY_VOID(sync_file_system(root, state_dir.string()));
    }
  }
  GRELK_TRY_VOID(remove_tree(root, kRestoreStagingEntry, staging_path, 0));
  GRELK_TRY_VOID(sync_file_system(root, state_dir.string()));
  step(options);
  if (::unlinkat(root, kRestoreMarkerEntry, 0) != 0 && errno != ENOENT) {
    return unexpected(io_error_at((state_dir / kRestoreMarkerEntry).string()));
  }
  GRELK_TRY_VOID(sync_file_system(root, state_dir.string()));
  step(options);
  return {};
}

namespace {

bool entry_exists(const fs::path& state_dir, const char* name) {
  struct stat st {};
  return ::lstat((state_dir / name).c_str(), &st) == 0;
}

}  // namespace

bool restore_pending(const fs::path& state_dir) { return entry_exists(state_dir, kRestoreMarkerEntry); }

Result<void, Error> finish_restore(const fs::path& state_dir, const RestoreOptions& options) {
  if (restore_pending(state_dir)) {
    auto marker = open_state_entry(state_dir, kRestoreMarkerEntry, O_RDONLY | O_NOFOLLOW);
    if (!marker) return unexpected(marker.error());
    auto text = read_secret_fd(marker->get());
    if (!text) return unexpected(Error::io(IoError::other(kRestoreMarkerEntry + std::string(": ") +
                                                          text.error().message())));
    const std::string expected = std::string(kRestoreStagingEntry) + "\n";
    if (as_text(text->view()) != expected) {
      return unexpected(Error::restore("Cannot finish the restore: " + (state_dir / kRestoreMarkerEntry).string() +
                                       " does not name " + kRestoreStagingEntry));
    }
    if (entry_exists(state_dir, kRestoreStagingEntry)) {
      log::info(kOrigin, "Finishing the interrupted restore into " + state_dir.string());
    } else {
      log::info(kOrigin, "Removing the marker of the interrupted restore into " + state_dir.string() +
                             ": its staging directory is gone, every file moved into place");
    }
    return complete(state_dir, options);
  }
  if (entry_exists(state_dir, kRestoreStagingEntry)) {
    // A restore stopped before its marker: the live files are untouched and
    // what it staged is dropped.
    if (auto owned = check_state_entry(state_dir, kRestoreStagingEntry); !owned) return unexpected(owned.error());
    UniqueFd root(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return unexpected(io_error_at(state_dir.string()));
    GRELK_TRY_VOID(remove_tree(root.get(), kRestoreStagingEntry, (state_dir / kRestoreStagingEntry).string(), 0));
    log::info(kOrigin, "Removed the staging directory of a restore that did not begin in " + state_dir.string());
  }
  return {};
}

}  // namespace grelk::common
