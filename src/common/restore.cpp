#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/archive_reader.h"
#include "common/backup.h"
#include "common/encryption.h"
#include "common/file_io.h"
#include "common/member_path.h"
#include "common/state_entries.h"
#include "core/log.h"

namespace grelk::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrigin = "grelk_common::backup";

// A backup of a state directory is four levels deep at most
// (certs/<serial>/<file>); far deeper paths only serve to exhaust the stack
// of whatever walks the tree later.
constexpr std::size_t kMaxMemberDepth = 32;

Error io_error(IoError e) { return Error::io(std::move(e)); }

// The operating system's error of the last call, naming the path it was about.
Error io_error_at(const std::string& path) {
  return Error::io(IoError::other(path + ": " + IoError::last().message()));
}

void step(const RestoreOptions& options) {
  if (options.on_step) options.on_step();
}

// The components of a member path that names something inside the target;
// nothing when the path could name anything else, or the target itself.
std::optional<std::vector<std::string>> member_components(std::string_view path) {
  auto parts = member_path_components(path);
  if (!parts || parts->empty()) return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The space free for an unprivileged writer on the file system that holds
// `path`, or the nearest directory above it that exists.
std::optional<std::uint64_t> free_space(fs::path path) {
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == 0) return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (errno != ENOENT || !path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
    if (path.empty()) path = ".";
  }
}

// What the first pass learns about the data archive, for the second.
// The archive is read once: what the checks read is what is then written,
// with no second pass through the compressed data.
struct Plan {
  struct Member {
    TarMember header;
    std::vector<std::string> parts;
    std::optional<SecretBytes> content;  // nothing for a directory
    std::uint32_t recorded_mode = 0;     // the manifest's, else the header's
  };
  std::vector<Member> members;
  // Top-level directories holding a CA's certificate or key.
  std::set<std::string, std::less<>> ca_directories;
};

std::optional<std::uint32_t> listed_mode(const BackupManifest& manifest, const std::string& key) {
  auto listed = manifest.files.find(key);
  return listed != manifest.files.end() ? listed->second.mode : std::nullopt;
}

bool is_reserved(const std::string& top) {
  return top == kLockFileEntry || top == kRestoreStagingEntry || top == kRestoreMarkerEntry;
}

// The permission bits a restored file gets: never writable by others; the
// shell's own files never by the group either, and its keys and state
// owner-only, whatever the backup recorded.
mode_t restored_file_mode(const std::vector<std::string>& parts, std::uint32_t recorded, const Plan& plan) {
  mode_t mode = recorded & 0777 & ~mode_t{S_IWOTH};
  const std::string& top = parts.front();
  const bool own = (parts.size() == 1 && (top == kStateFileEntry || top == kAuditLogEntry)) ||
                   (parts.size() > 1 && (top == kCertsEntry || top == kCrlsEntry || plan.ca_directories.contains(top)));
  if (own) mode &= ~mode_t{S_IWGRP};
  const bool secret = (parts.size() == 1 && top == kStateFileEntry) ||
                      (parts.size() == 2 && plan.ca_directories.contains(top) && parts[1] == "ca.key") ||
                      (parts.size() == 3 && top == kCertsEntry && parts[2] == "cert.key");
  return secret ? 0600 : mode;
}

// What stands at `path` in the live directory, without following a link.
// Nothing when there is nothing.
Result<std::optional<struct stat>, Error> live_entry(const fs::path& target_dir, const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, (target_dir / path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return unexpected(io_error_at(path));
}

// Refuses the member when something in the live directory would stop its
// file or directory from being moved into place later: a link or a
// non-directory where a directory must be, a directory where a file goes,
// another file system, or an entry of the shell that someone else owns.
// Only then can a restore, once begun, always be finished.
class LiveCheck {
 public:
  LiveCheck(fs::path target_dir, dev_t device) : target_(std::move(target_dir)), device_(device) {}

  Result<void, Error> check(const std::vector<std::string>& parts, bool directory) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      const std::string path = joined(parts, i + 1);
      if (!last && directories_.contains(path)) continue;
      if (missing_.contains(path)) return {};
      if (i == 0 && !owners_checked_.contains(path)) {
        if (auto owned = check_state_entry(target_, parts[0]); !owned) return unexpected(owned.error());
        owners_checked_.insert(path);
      }
      auto st = GRELK_TRY(live_entry(target_, path));
      if (!st) {
        // Nothing further down exists either; nor will it before the moves.
        if (!last) missing_.insert(path);
        return {};
      }
      const bool is_dir = S_ISDIR(st->st_mode);
      if (is_dir && st->st_dev != device_) {
        return unexpected(Error::restore("Cannot restore " + joined(parts, parts.size()) + ": " + path +
                                         " is on another file system"));
      }
      if (!last || directory) {
        if (!is_dir) {
          return unexpected(Error::restore("Cannot restore " + joined(parts, parts.size()) + ": " + path + " is " +
                                           (S_ISLNK(st->st_mode) ? "a link" : "not a directory")));
        }
        directories_.insert(path);
      } else if (is_dir) {
        return unexpected(Error::restore("Cannot restore " + path + ": a directory is in its place"));
      }
    }
    return {};
  }

 private:
  fs::path target_;
  dev_t device_;
  std::set<std::string, std::less<>> directories_;
  std::set<std::string, std::less<>> owners_checked_;
  std::set<std::string, std::less<>> missing_;
};

// Everything that could make the restore fail once it writes, checked
// before it writes anything: where each member would land, what it is,
// what stands in its way, whether it is what the manifest recorded, whether
// the backup's state.json loads, and whether it all fits.
Result<Plan, Error> check_members(ByteView data_archive, const BackupManifest& manifest, const fs::path& target_dir,
                                  const RestoreOptions& options) {
  // A target that does not exist yet has nothing in the way.
  std::optional<LiveCheck> live;
  struct stat root {};
  if (::stat(target_dir.c_str(), &root) == 0) {
    live.emplace(target_dir, root.st_dev);
  } else if (errno != ENOENT) {
    return unexpected(io_error_at(target_dir.string()));
  }
  const auto available = free_space(target_dir);

  auto reader = TarGzReader::open(data_archive);
  if (!reader) return unexpected(io_error(reader.error()));
  Plan plan;
  // Whether each path the archive names is a directory: a member may not
  // turn into a file what another makes a directory, or the reverse.
  std::unordered_map<std::string, bool> kinds;
  TarMember member;
  std::uint64_t needed = 0;
  for (;;) {
    auto more = reader->next(member);
    if (!more) return unexpected(io_error(more.error()));
    if (!*more) break;
    const auto parts = member_components(member.path);
    if (!parts) return unexpected(Error::restore("Path traversal detected in backup archive: " + member.path));
    if (parts->size() > kMaxMemberDepth) {
      return unexpected(Error::restore("Path nested too deeply in backup archive: " + member.path));
    }
    if (member.type != TarMember::Type::File && member.type != TarMember::Type::Directory) {
      return unexpected(Error::restore("Link or special file in backup archive: " + member.path));
    }
    if (is_reserved(parts->front())) {
      return unexpected(Error::restore("Entry of the running shell in backup archive: " + member.path));
    }
    const bool directory = member.type == TarMember::Type::Directory;
    for (std::size_t i = 1; i <= parts->size(); ++i) {
      const bool as_dir = i < parts->size() || directory;
      auto [it, fresh] = kinds.emplace(joined(*parts, i), as_dir);
      if (!fresh && it->second != as_dir) {
        return unexpected(Error::restore("Both a file and a directory in backup archive: " + it->first));
      }
    }
    if (live) GRELK_TRY_VOID(live->check(*parts, directory));
    if (directory) {
      plan.members.push_back({member, std::move(*parts), std::nullopt, 0});
      continue;
    }
    if (parts->size() == 2 && ((*parts)[1] == "ca.crt" || (*parts)[1] == "ca.key")) {
      plan.ca_directories.insert(parts->front());
    }

    // Before the content is read: a member larger than the space left
    // must not first fill the memory.
    needed += member.size;
    if (available && needed > *available) {
      return unexpected(Error::restore("Not enough space in " + target_dir.string() +
                                       " to restore the backup: " + std::to_string(needed) + " bytes needed, " +
                                       std::to_string(*available) + " available"));
    }
    auto content = reader->read_data();
    if (!content) return unexpected(Error::io(IoError::other(member.path + ": " + content.error().message())));
    const std::string key = to_utf8_lossy(member.path);
    if (auto listed = manifest.files.find(key); listed != manifest.files.end()) {
      const std::string actual = calculate_checksum(content->view());
      if (actual != listed->second.checksum) {
        log::warn(kOrigin, "File checksum mismatch for " + member.path + ": expected " + listed->second.checksum +
                               ", got " + actual);
      }
    }
    const std::uint32_t mode = listed_mode(manifest, key).value_or(member.mode);
    if (((member.mode | mode) & (S_ISUID | S_ISGID)) != 0) {
      log::warn(kOrigin, "Set-user-id or set-group-id bit cleared from " + member.path);
    }
    if (parts->size() == 1 && parts->front() == kStateFileEntry && options.check_state_file) {
      if (auto loads = options.check_state_file(content->view()); !loads) {
        return unexpected(Error::restore("Invalid " + member.path + " in backup archive: " + loads.error()));
      }
    }
    // Held until staged, in the buffer the reader filled at the header's size.
    plan.members.push_back({member, std::move(*parts), std::move(*content), mode});
  }
  return plan;
}

// Opens (creating when missing, 0755) the directory `name` inside `parent`
// without following a symbolic link.
Result<UniqueFd, Error> enter_directory(int parent, const std::string& name, const std::string& path) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return unexpected(io_error_at(path));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return unexpected(io_error_at(path));
  return fd;
}

Result<void, Error> stage_file(int parent, const std::string& name, const TarMember& member, ByteView content,
                               mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name.c_str(), kFlags, 0600));
  if (!fd.valid() && errno == EEXIST) {
    // A later member of the same name replaces the earlier one, as tar does.
    if (::unlinkat(parent, name.c_str(), 0) != 0) return unexpected(io_error_at(member.path));
    fd = UniqueFd(::openat(parent, name.c_str(), kFlags, 0600));
  }
  if (!fd.valid()) return unexpected(io_error_at(member.path));
  if (auto w = write_all(fd.get(), content); !w) {
    return unexpected(Error::io(IoError::other(member.path + ": " + w.error().message())));
  }
  // Time 0 is applied as one second after the epoch.
  const timespec times[2] = {{member.mtime == 0 ? 1 : member.mtime, 0}, {member.mtime == 0 ? 1 : member.mtime, 0}};
  if (::futimens(fd.get(), times) != 0) return unexpected(io_error_at(member.path));
  if (::fchmod(fd.get(), mode) != 0) return unexpected(io_error_at(member.path));
  if (!fd.close()) return unexpected(io_error_at(member.path));
  return {};
}

// Writes every member into the staging directory `root`.
Result<void, Error> stage(int root, const Plan& plan, const RestoreOptions& options) {
  // The directories of the member before, outermost first: the members of
  // one directory follow each other, so each is made and opened once rather
  // than once per member.
  std::vector<std::pair<std::string, UniqueFd>> open_dirs;
  for (const auto& member : plan.members) {
    const auto& parts = member.parts;
    const std::size_t depth = member.content ? parts.size() - 1 : parts.size();
    std::size_t same = 0;
    while (same < open_dirs.size() && same < depth && open_dirs[same].first == parts[same]) ++same;
    open_dirs.erase(open_dirs.begin() + static_cast<std::ptrdiff_t>(same), open_dirs.end());
    for (std::size_t i = same; i < depth; ++i) {
      const int at = open_dirs.empty() ? root : open_dirs.back().second.get();
      UniqueFd entered = GRELK_TRY(enter_directory(at, parts[i], joined(parts, i + 1)));
      open_dirs.emplace_back(parts[i], std::move(entered));
    }
    if (!member.content) continue;
    const int parent_fd = open_dirs.empty() ? root : open_dirs.back().second.get();
    GRELK_TRY_VOID(stage_file(parent_fd, parts.back(), member.header, member.content->view(),
                              restored_file_mode(parts, member.recorded_mode, plan)));
    step(options);
  }
  return {};
}

Result<void, Error> sync_file_system(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) return unexpected(io_error_at(path));
  return {};
}

// The names in the directory, "." and ".." left out.
Result<std::vector<std::string>, Error> names_in(int dir_fd, const std::string& path) {
  const int copy = ::dup(dir_fd);
  if (copy < 0) return unexpected(io_error_at(path));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return unexpected(io_error_at(path));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return unexpected(io_error_at(path));
  }
  std::sort(names.begin(), names.end());
  return names;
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
Result<void, Error> move_entry(int staged, int live, const std::string& name, const std::string& path,
                               std::size_t depth, const RestoreOptions& options);

Result<void, Error> move_tree(int staged, int live, const std::string& prefix, std::size_t depth,
                              const RestoreOptions& options) {
  if (depth > kMaxMemberDepth) return unexpected(Error::restore("Cannot restore " + prefix + ": nested too deeply"));
  const auto names = GRELK_TRY(names_in(staged, prefix.empty() ? "." : prefix));
  for (const auto& name : names) {
    if (depth == 0 && (name == kStateFileEntry || name == kRestoreMarkerEntry)) continue;
    GRELK_TRY_VOID(move_entry(staged, live, name, child_path(prefix, name), depth, options));
  }
  return {};
}

Result<void, Error> move_entry(int staged, int live, const std::string& name, const std::string& path,
                               std::size_t depth, const RestoreOptions& options) {
  struct stat from {};
  if (::fstatat(staged, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(io_error_at(path));
  }
  struct stat to {};
  const bool exists = ::fstatat(live, name.c_str(), &to, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return unexpected(io_error_at(path));
  if (S_ISDIR(from.st_mode) && exists) {
    if (!S_ISDIR(to.st_mode)) {
      return unexpected(Error::restore("Cannot restore " + path + ": " +
                                       (S_ISLNK(to.st_mode) ? "a link" : "a file") + " is in its place"));
    }
    UniqueFd staged_dir = GRELK_TRY(open_directory_at(staged, name, path));
    UniqueFd live_dir = GRELK_TRY(open_directory_at(live, name, path));
    return move_tree(staged_dir.get(), live_dir.get(), path, depth + 1, options);
  }
  if (exists && S_ISDIR(to.st_mode)) {
    return unexpected(Error::restore("Cannot restore " + path + ": a directory is in its place"));
  }
  if (::renameat(staged, name.c_str(), live, name.c_str()) != 0) return unexpected(io_error_at(path));
  step(options);
  return {};
}

// Removes the directory tree `name` in `parent` without following links.
Result<void, Error> remove_tree(int parent, const std::string& name, const std::string& path, std::size_t depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return unexpected(io_error_at(path));
  if (depth > kMaxMemberDepth + 1) return unexpected(Error::restore("Cannot remove " + path + ": nested too deeply"));
  UniqueFd dir = GRELK_TRY(open_directory_at(parent, name, path));
  for (const auto& child : GRELK_TRY(names_in(dir.get(), path))) {
    GRELK_TRY_VOID(remove_tree(dir.get(), child, path + "/" + child, depth + 1));
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(io_error_at(path));
  return {};
}

// Moves the staged files into place, state.json last, then removes the
// marker and the staging directory. The marker is in place and on disk.
Result<void, Error> complete(const fs::path& state_dir, const RestoreOptions& options) {
  const std::string staging_path = (state_dir / kRestoreStagingEntry).string();
  UniqueFd root(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return unexpected(io_error_at(state_dir.string()));
  {
    auto staged = open_state_entry(state_dir, kRestoreStagingEntry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!staged && !(staged.error().cause() && staged.error().cause()->code() == ENOENT)) {
      return unexpected(staged.error());
    }
    if (staged) {
      GRELK_TRY_VOID(move_tree(staged->get(), root.get(), "", 0, options));
      GRELK_TRY_VOID(move_entry(staged->get(), root.get(), kStateFileEntry, kStateFileEntry, 0, options));
      GRELK_TRY_VOID(sync_file_system(root.get(), state_dir.string()));
    }
  }
  if (::unlinkat(root.get(), kRestoreMarkerEntry, 0) != 0 && errno != ENOENT) {
    return unexpected(io_error_at((state_dir / kRestoreMarkerEntry).string()));
  }
  step(options);
  GRELK_TRY_VOID(remove_tree(root.get(), kRestoreStagingEntry, staging_path, 0));
  GRELK_TRY_VOID(sync_file_system(root.get(), state_dir.string()));
  step(options);
  return {};
}

// Writes every member into a fresh staging directory, puts it on disk, then
// places the marker that names it (written inside it, then renamed into
// place: whole or not at all) and puts that on disk too.
Result<void, Error> stage_all(const fs::path& target_dir, const Plan& plan, const RestoreOptions& options) {
  // Staged where no one else can read it until it moves into place.
  GRELK_TRY_VOID(make_state_directory(target_dir, kRestoreStagingEntry));
  auto staging = open_state_entry(target_dir, kRestoreStagingEntry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!staging) return unexpected(staging.error());
  const std::string staging_path = (target_dir / kRestoreStagingEntry).string();
  if (::fchmod(staging->get(), 0700) != 0) return unexpected(io_error_at(staging_path));
  GRELK_TRY_VOID(stage(staging->get(), plan, options));
  GRELK_TRY_VOID(sync_file_system(staging->get(), staging_path));
  step(options);

  const std::string marker_path = staging_path + "/" + kRestoreMarkerEntry;
  UniqueFd marker(
      ::openat(staging->get(), kRestoreMarkerEntry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker.valid()) return unexpected(io_error_at(marker_path));
  const std::string text = std::string(kRestoreStagingEntry) + "\n";
  if (auto w = write_all(marker.get(), as_bytes(text)); !w) {
    return unexpected(Error::io(IoError::other(marker_path + ": " + w.error().message())));
  }
  if (!marker.close()) return unexpected(io_error_at(marker_path));
  UniqueFd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return unexpected(io_error_at(target_dir.string()));
  if (::renameat(staging->get(), kRestoreMarkerEntry, root.get(), kRestoreMarkerEntry) != 0) {
    return unexpected(io_error_at((target_dir / kRestoreMarkerEntry).string()));
  }
  if (auto synced = sync_file_system(root.get(), target_dir.string()); !synced) {
    // The marker may not be on disk: the restore did not begin.
    (void)::unlinkat(root.get(), kRestoreMarkerEntry, 0);
    return unexpected(synced.error());
  }
  step(options);
  return {};
}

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
    log::info(kOrigin, "Finishing the interrupted restore into " + state_dir.string());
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

Result<BackupManifest, Error> restore_backup(const fs::path& backup_path, const fs::path& target_dir,
                                             std::optional<std::string_view> passphrase,
                                             const RestoreOptions& options) {
  log::info(kOrigin, "Restoring backup from " + backup_path.string());
  // A plain backup holds keys as they are, an encrypted one once opened:
  // both stay in wiped memory, as does every member read from them.
  auto file = read_secret_file(backup_path);
  if (!file) return unexpected(Error::io(IoError::other(backup_path.string() + ": " + file.error().message())));
  SecretBytes data = std::move(*file);
  // The container is told by its magic bytes alone, never by the file name.
  if (is_encrypted_container(data.view())) data = GRELK_TRY(decrypt_data(data.view(), passphrase));

  auto outer = TarGzReader::open(data.view());
  if (!outer) return unexpected(io_error(outer.error()));
  std::optional<BackupManifest> manifest;
  std::optional<SecretBytes> data_archive;
  TarMember member;
  for (;;) {
    auto more = outer->next(member);
    if (!more) return unexpected(io_error(more.error()));
    if (!*more) break;
    const std::string name = to_utf8_lossy(member.path);
    if (name != "manifest.json" && name != "data.tar.gz") continue;
    auto content = outer->read_data();
    if (!content) return unexpected(io_error(content.error()));
    if (name == "manifest.json") {
      manifest = GRELK_TRY(manifest_from_json(as_text(content->view())));
    } else {
      data_archive = std::move(*content);
    }
  }
  if (!manifest) return unexpected(Error::restore("Manifest not found in backup"));
  if (!data_archive) return unexpected(Error::restore("Data archive not found in backup"));

  const std::string actual = calculate_checksum(data_archive->view());
  if (actual != manifest->checksum) {
    return unexpected(
        Error::integrity("Backup checksum mismatch: expected " + manifest->checksum + ", got " + actual));
  }
  log::info(kOrigin, "Backup integrity verified");

  if (restore_pending(target_dir)) {
    return unexpected(Error::restore("An earlier restore into " + target_dir.string() +
                                     " has not finished; start the shell again to finish it"));
  }
  const Plan plan = GRELK_TRY(check_members(data_archive->view(), *manifest, target_dir, options));
  data_archive.reset();
  if (auto made = make_directories(target_dir); !made) {
    return unexpected(Error::io(IoError::other(target_dir.string() + ": " + made.error().message())));
  }
  GRELK_TRY_VOID(finish_restore(target_dir, {}));  // drops what an earlier attempt staged

  // Until the marker is in place the live files are untouched; a failure
  // drops what was staged.
  auto staged = stage_all(target_dir, plan, options);
  if (!staged) {
    (void)finish_restore(target_dir, {});
    return unexpected(staged.error());
  }
  GRELK_TRY_VOID(complete(target_dir, options));
  log::info(kOrigin, "Restore complete: " + std::to_string(manifest->files.size()) + " files restored to " +
                         target_dir.string());
  return std::move(*manifest);
}

}  // namespace grelk::common
