#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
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

// Members staged by several threads report their steps one at a time.
void step(const RestoreOptions& options, std::mutex& steps) {
  if (!options.on_step) return;
  std::lock_guard lock(steps);
  options.on_step();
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

// Writes out, while the backup is checked, what others left waiting to go
// to the file system the restore will write to: the sync that puts the
// staged files on disk then waits for them, not for that. Only a head
// start, never waited for (a refused backup must not wait on the disk); a
// failure is the later sync's to report. The thread uses nothing but the
// descriptor it owns.
void start_early_flush(const fs::path& target_dir) {
  UniqueFd dir(::open(nearest_existing(target_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  try {
    std::thread([dir = std::move(dir)] { (void)::syncfs(dir.get()); }).detach();
  } catch (const std::system_error&) {
  }
}

// What the first pass learns about the data archive, for the second.
// The archive is read once: what the checks read is what is then written,
// with no second pass through the compressed data.
struct Plan {
  struct Member {
    TarMember header;
    std::vector<std::string> parts;
    // A file's content, in memory that `storage` keeps (wiped memory: the
    // members of a backup hold keys); nothing for a directory.
    ByteView content;
    std::shared_ptr<const ContentSlab> storage;
    std::string checksum;                // of the content, for the manifest's
    std::uint32_t recorded_mode = 0;     // the manifest's, else the header's
    // A later member of the same path replaces this one, as tar does: it
    // is left out, so that no two stagers write one path.
    bool superseded = false;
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
  return top == kLockFileEntry || top == kRestoreStagingEntry || top == kRestoreMarkerEntry || top == kIntentMarkerEntry;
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
// what stands in its way, whether the backup's state.json loads, and
// whether it all fits. The manifest is read beside it; apply_manifest then
// compares the two.
Result<Plan, Error> check_members(ByteView data_archive, const fs::path& target_dir, const RestoreOptions& options) {
  // A target that does not exist yet has nothing in the way.
  std::optional<LiveCheck> live;
  struct stat root {};
  if (::stat(target_dir.c_str(), &root) == 0) {
    live.emplace(target_dir, root.st_dev);
  } else if (errno != ENOENT) {
    return unexpected(io_error_at(target_dir.string()));
  }
  const auto available = free_space(target_dir);

  auto opened = TarGzReader::open(data_archive);
  if (!opened) return unexpected(io_error(opened.error()));
  // Contents are read no further than the space there is: a member larger
  // than the space left must not first fill the memory.
  TarGzReadAhead reader(std::move(*opened), available.value_or(std::numeric_limits<std::uint64_t>::max()));
  Plan plan;
  // Whether each path the archive names is a directory (a member may not
  // turn into a file what another makes a directory, or the reverse), and
  // the member last written there.
  struct Kind {
    bool directory;
    std::size_t member;
  };
  constexpr std::size_t kNoMember = std::numeric_limits<std::size_t>::max();
  constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();
  std::unordered_map<std::string, Kind> kinds;
  TarGzReadAhead::Item item;
  const TarMember& member = item.member;
  std::uint64_t needed = 0;
  for (;;) {
    auto more = reader.next(item);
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
      const std::size_t at = i == parts->size() ? plan.members.size() : kNoMember;
      auto [it, fresh] = kinds.emplace(joined(*parts, i), Kind{as_dir, at});
      if (fresh) continue;
      if (it->second.directory != as_dir) {
        return unexpected(Error::restore("Both a file and a directory in backup archive: " + it->first));
      }
      if (at == kNoMember) continue;
      if (!as_dir && it->second.member != kNoMember) {
        Plan::Member& earlier = plan.members[it->second.member];
        earlier.superseded = true;
        earlier.storage.reset();
      }
      it->second.member = at;
    }
    if (live) GRELK_TRY_VOID(live->check(*parts, directory));
    if (directory) {
      plan.members.push_back({member, std::move(*parts), {}, nullptr, {}, 0, false});
      continue;
    }
    if (parts->size() == 2 && ((*parts)[1] == "ca.crt" || (*parts)[1] == "ca.key")) {
      plan.ca_directories.insert(parts->front());
    }

    needed = member.size > kNoSize - needed ? kNoSize : needed + member.size;
    // The reader stops at the same sum: a member beyond it comes unread.
    if ((available && needed > *available) || !item.content_read) {
      return unexpected(Error::restore("Not enough space in " + target_dir.string() +
                                       " to restore the backup: " + std::to_string(needed) + " bytes needed, " +
                                       std::to_string(available.value_or(0)) + " available"));
    }
    if (item.content_error) {
      return unexpected(Error::io(IoError::other(member.path + ": " + item.content_error->message())));
    }
    const ByteView content = item.content;
    if (parts->size() == 1 && parts->front() == kStateFileEntry && options.check_state_file) {
      if (auto loads = options.check_state_file(content); !loads) {
        return unexpected(Error::restore("Invalid " + member.path + " in backup archive: " + loads.error()));
      }
    }
    std::string checksum = calculate_checksum(content);
    // Held until staged, where the reader put it.
    plan.members.push_back({member, std::move(*parts), content, std::move(item.storage), std::move(checksum), 0, false});
  }
  return plan;
}

// What the manifest records of each file: a checksum that differs is a
// WARN, its mode wins over the header's, and set-id bits (which no
// restored file gets) are cleared with a WARN.
void apply_manifest(Plan& plan, const BackupManifest& manifest) {
  for (auto& member : plan.members) {
    if (member.header.type != TarMember::Type::File) continue;
    const std::string key = to_utf8_lossy(member.header.path);
    const auto listed = manifest.files.find(key);
    if (listed != manifest.files.end() && member.checksum != listed->second.checksum) {
      log::warn(kOrigin, "File checksum mismatch for " + member.header.path + ": expected " +
                             listed->second.checksum + ", got " + member.checksum);
    }
    const std::uint32_t mode = listed_mode(manifest, key).value_or(member.header.mode);
    if (((member.header.mode | mode) & (S_ISUID | S_ISGID)) != 0) {
      log::warn(kOrigin, "Set-user-id or set-group-id bit cleared from " + member.header.path);
    }
    member.recorded_mode = mode;
  }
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

// Writes the members [begin, end) of the plan into the staging directory
// `root`, until it is done or `failed` is set by another stager.
Result<void, Error> stage_range(int root, const Plan& plan, std::size_t begin, std::size_t end,
                                const RestoreOptions& options, std::mutex& steps, const std::atomic<bool>& failed) {
  // The directories of the member before, outermost first: the members of
  // one directory follow each other, so each is made and opened once rather
  // than once per member. A directory another stager made is entered.
  std::vector<std::pair<std::string, UniqueFd>> open_dirs;
  for (std::size_t index = begin; index < end; ++index) {
    if (failed.load(std::memory_order_relaxed)) return {};
    const auto& member = plan.members[index];
    if (member.superseded) continue;
    const auto& parts = member.parts;
    const bool file = member.header.type == TarMember::Type::File;
    const std::size_t depth = file ? parts.size() - 1 : parts.size();
    std::size_t same = 0;
    while (same < open_dirs.size() && same < depth && open_dirs[same].first == parts[same]) ++same;
    open_dirs.erase(open_dirs.begin() + static_cast<std::ptrdiff_t>(same), open_dirs.end());
    for (std::size_t i = same; i < depth; ++i) {
      const int at = open_dirs.empty() ? root : open_dirs.back().second.get();
      UniqueFd entered = GRELK_TRY(enter_directory(at, parts[i], joined(parts, i + 1)));
      open_dirs.emplace_back(parts[i], std::move(entered));
    }
    if (!file) continue;
    const int parent_fd = open_dirs.empty() ? root : open_dirs.back().second.get();
    GRELK_TRY_VOID(stage_file(parent_fd, parts.back(), member.header, member.content,
                              restored_file_mode(parts, member.recorded_mode, plan)));
    step(options, steps);
  }
  return {};
}

// Writes every member into the staging directory `root`. Creating tens of
// thousands of small files is mostly the kernel's work on each one, which
// runs side by side in separate directories: a large backup is cut into
// consecutive runs of members, one per stager and processor. Beyond six,
// stagers only wait on one another for the directory they all add to.
Result<void, Error> stage(int root, const Plan& plan, const RestoreOptions& options) {
  constexpr std::size_t kMembersPerStager = 256;
  constexpr std::size_t kMaxStagers = 6;
  const std::size_t count = plan.members.size();
  const std::size_t stagers =
      std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), count / kMembersPerStager),
                              1, kMaxStagers);
  std::mutex steps;
  std::atomic<bool> failed{false};
  std::vector<std::optional<Result<void, Error>>> results(stagers);
  // What a stager throws (no memory, a step callback's exception) is
  // thrown again here once every stager has ended.
  std::vector<std::exception_ptr> thrown(stagers);
  auto run = [&](std::size_t n) {
    try {
      results[n] = stage_range(root, plan, count * n / stagers, count * (n + 1) / stagers, options, steps, failed);
      if (!*results[n]) failed = true;
    } catch (...) {
      thrown[n] = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> here;
  threads.reserve(stagers);
  here.reserve(stagers);
  here.push_back(0);
  for (std::size_t n = 1; n < stagers; ++n) {
    try {
      threads.emplace_back(run, n);
    } catch (...) {
      here.push_back(n);  // no thread to be had: this run is staged here
    }
  }
  for (std::size_t n : here) run(n);
  for (auto& thread : threads) thread.join();
  for (std::size_t n = 0; n < stagers; ++n) {
    if (thrown[n]) std::rethrow_exception(thrown[n]);
    if (!*results[n]) return std::move(*results[n]);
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
  // The manifest of a large state takes about as long to read as the data
  // archive takes to check, so it is read on a thread of its own meanwhile.
  // Its errors still come first, as they come first in the backup.
  std::optional<std::future<Result<BackupManifest, Error>>> manifest_reading;
  auto read_manifest = [](SecretBytes text) {
    // Both policies: where no thread is to be had, it is read when asked for.
    return std::async(std::launch::async | std::launch::deferred,
                      [text = std::move(text)] { return manifest_from_json(as_text(text.view())); });
  };
  auto manifest_error_or = [&](Error later) {
    if (manifest_reading) {
      if (auto manifest = manifest_reading->get(); !manifest) return manifest.error();
      manifest_reading.reset();
    }
    return later;
  };
  std::optional<SecretBytes> data_archive;
  TarMember member;
  for (;;) {
    auto more = outer->next(member);
    if (!more) return unexpected(manifest_error_or(io_error(more.error())));
    if (!*more) break;
    const std::string name = to_utf8_lossy(member.path);
    if (name != "manifest.json" && name != "data.tar.gz") continue;
    auto content = outer->read_data();
    if (!content) return unexpected(manifest_error_or(io_error(content.error())));
    if (name == "manifest.json") {
      // A later manifest replaces an earlier one that reads.
      if (manifest_reading) GRELK_TRY_VOID(manifest_reading->get());
      manifest_reading = read_manifest(std::move(*content));
    } else {
      data_archive = std::move(*content);
    }
  }
  if (!manifest_reading) return unexpected(Error::restore("Manifest not found in backup"));
  if (!data_archive) return unexpected(manifest_error_or(Error::restore("Data archive not found in backup")));

  start_early_flush(target_dir);
  const std::string actual = calculate_checksum(data_archive->view());
  auto plan = check_members(data_archive->view(), target_dir, options);
  data_archive.reset();
  // Refused in the order of before: the manifest, the data archive's
  // checksum, an unfinished restore, then what the members hold.
  BackupManifest manifest = GRELK_TRY(manifest_reading->get());
  if (actual != manifest.checksum) {
    return unexpected(
        Error::integrity("Backup checksum mismatch: expected " + manifest.checksum + ", got " + actual));
  }
  log::info(kOrigin, "Backup integrity verified");

  if (restore_pending(target_dir)) {
    return unexpected(Error::restore("An earlier restore into " + target_dir.string() +
                                     " has not finished; start the shell again to finish it"));
  }
  if (!plan) return unexpected(plan.error());
  apply_manifest(*plan, manifest);
  if (auto made = make_directories(target_dir); !made) {
    return unexpected(Error::io(IoError::other(target_dir.string() + ": " + made.error().message())));
  }
  GRELK_TRY_VOID(finish_restore(target_dir, {}));  // drops what an earlier attempt staged

  // Until the marker is in place the live files are untouched; a failure
  // drops what was staged.
  auto staged = stage_all(target_dir, *plan, options);
  if (!staged) {
    (void)finish_restore(target_dir, {});
    return unexpected(staged.error());
  }
  GRELK_TRY_VOID(complete(target_dir, options));
  log::info(kOrigin, "Restore complete: " + std::to_string(manifest.files.size()) + " files restored to " +
                         target_dir.string());
  return manifest;
}

}  // namespace grelk::common
