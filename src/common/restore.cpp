// Backup restore: reading the backup and checking it, and what stands in
// the target, before anything is staged. What a maintainer must keep true
// here:
//
// - One pass over the data archive checks each member and writes it into
//   the staging directory (restore_staging.cpp). A refusal at any point
//   drops the staging directory: the target ends as it was (made again only
//   if the restore made it). Nothing live is touched until every member has
//   passed every check, the whole archive's checks too, and all of it is
//   staged and on disk; then what is staged is moved into place
//   (restore_moves.cpp).
// - Every check is made on the components the file system is given: a
//   member name is split once (member_path_components: no NUL, no "..",
//   not absolute) and each component is made or entered on its own,
//   relative to its parent's open descriptor, by the state directory's
//   owner rule (state_entries.h): in the live directory at every depth, as
//   it is checked and again as it is moved into.
// - Memory: the backup file, its decrypted copy, the data archive, the
//   manifest and state.json are held whole (the checks read them whole).
//   The names and checksums of the members are kept for the checks that
//   span the archive and the manifest, which come once the pass has ended.
// - The manifest is read on this thread before the pass: its reader takes
//   the parser's events as they come, and a thread of its own, paired
//   against none, gained nothing (0.99x the time at 10,000 certificates,
//   1.15x with a manifest of a million entries).
// - Running out of memory anywhere ends the restore with an error that says
//   so, never blaming the backup; nothing here frees by allocating.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/archive_reader.h"
#include "common/backup.h"
#include "common/encryption.h"
#include "common/file_io.h"
#include "common/restore_steps.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "core/log.h"

namespace grelk::common {
using namespace restore_steps;

namespace {

// The same once the moves into the state directory began: they are not
// taken back, the shell's recovery finishes them (after the failed command,
// or before the next that changes the state, or at the next start).
Error out_of_memory_while_moving() {
  return Error::restore_out_of_memory(
      "Out of memory: the restore ran out of memory after it began moving files into the state "
      "directory; the shell finishes it before anything else changes the state");
}

// `path` when it exists, else the nearest directory above it that does.
fs::path nearest_existing(fs::path path) {
  while (::access(path.c_str(), F_OK) != 0 && errno == ENOENT && path.has_relative_path() && path != ".") {
    path = path.parent_path();
    if (path.empty()) path = ".";
  }
  return path;
}

// The space free for an unprivileged writer on the file system that will
// hold `path`.
std::optional<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(nearest_existing(path).c_str(), &vfs) != 0) return std::nullopt;
  return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
}

}  // namespace

std::optional<Error> restore_steps::in_the_way(const std::string& member, const std::string& path,
                                               const struct stat& live, bool directory, dev_t device) {
  auto cannot = [&](const std::string& why) { return Error::restore("Cannot restore " + member + ": " + why); };
  if (!directory) {
    if (S_ISDIR(live.st_mode)) return cannot("a directory is in its place");
    return std::nullopt;
  }
  if (S_ISLNK(live.st_mode)) return cannot(path + " is a link");
  if (!S_ISDIR(live.st_mode)) return cannot(path + " is not a directory");
  if (live.st_dev != device) return cannot(path + " is on another file system");
  return std::nullopt;
}

Result<void, Error> restore_steps::LiveCheck::check(const std::vector<std::string>& parts, bool directory) {
  // The directories of the member before stay open, as members of one
  // directory follow each other: each entry costs one look, relative to
  // its parent.
  std::size_t same = 0;
  while (same < open_.size() && same + 1 < parts.size() && open_[same].first == parts[same]) ++same;
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(same), open_.end());
  for (std::size_t i = same; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string path = joined(parts, i + 1);
    if (!last && missing_.contains(path)) return {};
    const StateDirectory& parent = open_.empty() ? root_ : open_.back().second;
    const auto st = GRELK_TRY(parent.examine(parts[i]));
    if (!st) {
      // Nothing further down exists either; nor will it before the moves.
      if (!last) missing_.insert(path);
      return {};
    }
    if (auto refused = in_the_way(joined(parts, parts.size()), path, *st, !last || directory, device_)) {
      return unexpected(std::move(*refused));
    }
    if (!last) open_.emplace_back(parts[i], GRELK_TRY(parent.enter(parts[i])));
  }
  return {};
}

namespace {

// The backup's manifest (the last; an earlier one must still read) and
// data archive, found in the outer archive.
struct Unpacked {
  SecretBytes manifest;
  SecretBytes data_archive;
};

Result<Unpacked, Error> outer_members(ByteView backup) {
  std::optional<SecretBytes> manifest;
  std::optional<SecretBytes> data_archive;
  // A fault found later is told after the manifest's own, as the backup
  // shows them.
  auto manifest_error_or = [&](Error later) {
    if (!manifest) return later;
    auto read = manifest_from_json(as_text(manifest->view()));
    return read ? later : read.error();
  };
  auto outer = TarGzReader::open(backup);
  if (!outer) return unexpected(io_error(std::move(outer).error()));
  TarMember member;
  for (;;) {
    auto more = outer->next(member);
    if (!more) return unexpected(manifest_error_or(io_error(std::move(more).error())));
    if (!*more) break;
    const std::string name = to_utf8_lossy(member.path);
    if (name != "manifest.json" && name != "data.tar.gz") continue;
    auto content = outer->read_data();
    if (!content) return unexpected(manifest_error_or(io_error(std::move(content).error())));
    if (name == "manifest.json") {
      if (manifest) GRELK_TRY_VOID(manifest_from_json(as_text(manifest->view())));
      manifest = std::move(*content);
    } else {
      data_archive = std::move(*content);
    }
  }
  if (!manifest) return unexpected(Error::restore("Manifest not found in backup"));
  if (!data_archive) return unexpected(manifest_error_or(Error::restore("Data archive not found in backup")));
  return Unpacked{std::move(*manifest), std::move(*data_archive)};
}

}  // namespace

Result<BackupManifest, Error> restore_steps::checked_manifest(Result<BackupManifest, Error>& read,
                                                             const std::string& actual) {
  BackupManifest manifest = GRELK_TRY(std::move(read));
  if (actual != manifest.checksum) {
    return unexpected(
        Error::integrity("Backup checksum mismatch: expected " + manifest.checksum + ", got " + actual));
  }
  log::info(kOrigin, "Backup integrity verified");
  return manifest;
}

namespace {

Result<BackupManifest, Error> checked_restore(const fs::path& backup_path, const fs::path& target_dir,
                                              std::optional<std::string_view> passphrase,
                                              const RestoreOptions& options) {
  log::info(kOrigin, "Restoring backup from " + backup_path.string());
  // A plain backup holds keys as they are, an encrypted one once opened:
  // both stay in wiped memory, as does every member read from them.
  auto file = read_secret_file(backup_path);
  if (!file) {
    if (file.error().code() == ENOMEM) return unexpected(out_of_memory());
    return unexpected(Error::io(IoError::other(backup_path.string() + ": " + file.error().message())));
  }
  SecretBytes data = std::move(*file);
  // The container is told by its magic bytes alone, never by the file name.
  if (is_encrypted_container(data.view())) data = GRELK_TRY(decrypt_data(data.view(), passphrase));
  Unpacked backup = GRELK_TRY(outer_members(data.view()));
  data = SecretBytes();
  // Its text goes once read: the entries hold what the checks need.
  Result<BackupManifest, Error> read_manifest = manifest_from_json(as_text(backup.manifest.view()));
  backup.manifest = SecretBytes();
  const std::string actual = calculate_checksum(backup.data_archive.view());
  if (restore_pending(target_dir)) {
    GRELK_TRY_VOID(checked_manifest(read_manifest, actual));
    return unexpected(Error::restore("An earlier restore into " + target_dir.string() +
                                     " has not finished; start the shell again to finish it"));
  }

  // What stands in the target is judged as it is now; a target that does
  // not exist yet has nothing in the way, and is removed again on a refusal.
  std::optional<LiveCheck> live;
  struct stat root {};
  if (::stat(target_dir.c_str(), &root) == 0) {
    live.emplace(GRELK_TRY(StateDirectory::open(target_dir)), root.st_dev);
  } else if (errno != ENOENT) {
    return unexpected(io_error_at(target_dir.string()));
  }
  const auto available = free_space(target_dir);
  const bool made = !live;
  if (auto made_dirs = make_directories(target_dir); !made_dirs) {
    return unexpected(Error::io(IoError::other(target_dir.string() + ": " + made_dirs.error().message())));
  }
  GRELK_TRY_VOID(finish_restore(target_dir, {}));  // drops what an earlier attempt staged

  auto manifest =
      stage_all(target_dir, backup.data_archive.view(), read_manifest, actual, std::move(live), available, options);
  if (!manifest) {
    // The live files are untouched until the marker is in place: what was
    // staged is dropped.
    (void)finish_restore(target_dir, {});
    if (made) (void)::rmdir(target_dir.c_str());
    return unexpected(manifest.error());
  }
  GRELK_TRY_VOID(complete(target_dir, options));
  log::info(kOrigin, "Restore complete: " + std::to_string(manifest->files.size()) + " files restored to " +
                         target_dir.string());
  return manifest;
}

}  // namespace

Result<BackupManifest, Error> restore_backup(const fs::path& backup_path, const fs::path& target_dir,
                                             std::optional<std::string_view> passphrase,
                                             const RestoreOptions& options) {
  try {
    auto restored = checked_restore(backup_path, target_dir, passphrase, options);
    if (!restored && restored.error().out_of_memory() && restore_pending(target_dir)) {
      return unexpected(out_of_memory_while_moving());
    }
    return restored;
  } catch (const std::bad_alloc&) {
  }
  // What held the memory is freed by now. What was staged is dropped unless
  // the moves began; then the recovery finishes them.
  bool moving = true;
  try {
    moving = restore_pending(target_dir);
    if (!moving) (void)finish_restore(target_dir, {});
  } catch (const std::bad_alloc&) {
  }
  return unexpected(moving ? out_of_memory_while_moving() : out_of_memory());
}

}  // namespace grelk::common
