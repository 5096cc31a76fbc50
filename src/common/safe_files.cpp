#include "common/safe_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/state_names.h"
#include "core/durable_files.h"
#include "core/encoding/hex.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;

Error io_error() { return Error::io(IoError::last()); }

// Made by this process's user: what the writers here may treat as their own
// and recovery may remove. Narrower than the owner rule on purpose
// (TrustedOwners): an entry of root's or of the directory's owner may be
// used, never removed as a leftover of ours.
bool made_by_this_user(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Creates `name` in `dir` as a new file (never through a link, never an
// existing one), given to `owner` (`path` names it then), and writes and
// syncs `data`. A Secret file is narrowed to 0600 before its first byte;
// the umask may only narrow it further. With `like`, the file takes that
// file's permission bits and is given as it (NewEntryOwner::like) instead.
Result<void, Error> write_new_file_at(int dir, const std::string& name, ByteView data, FileMode mode,
                                      const NewEntryOwner& owner, const fs::path& path,
                                      const struct stat* like = nullptr) {
  const mode_t bits = mode == FileMode::Secret || like ? kSecretFileMode : kPublicFileMode;
  UniqueFd file =
      GRELK_TRY(create_new_file_at(dir, name, O_WRONLY, bits, like ? NewEntryOwner::like(*like) : owner, path));
  if (like) {
    if (::fchmod(file.get(), like->st_mode & 07777) != 0) return unexpected(io_error());
  } else if (mode == FileMode::Secret && ::fchmod(file.get(), kSecretFileMode) != 0) {
    return unexpected(io_error());
  }
  if (auto written = core::write_all(file.get(), data); !written) return unexpected(Error::io(written.error()));
  if (auto synced = core::sync_file(file.get()); !synced) return unexpected(Error::io(synced.error()));
  if (!file.close()) return unexpected(io_error());
  return {};
}

// A file system that cannot sync a directory (EINVAL) is no failure here.
Result<void, Error> sync_fd(int fd) {
  auto synced = core::sync_directory(fd);
  if (!synced && synced.error().code() != EINVAL) return unexpected(Error::io(synced.error()));
  return {};
}

// The directory of a file, open, and the file name in it; whom a file
// created there is given to.
struct Place {
  int dir;
  std::string name;
  NewEntryOwner owner;
};

// The directory of `path` opened into `dir`, and the file name in it.
Result<Place, Error> open_place(const fs::path& path, UniqueFd& dir) {
  std::string name = path.filename().string();
  if (!is_entry_name(name)) return unexpected(Error::permission("Not a file path: " + path.string()));
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  dir = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return unexpected(io_error());
  return Place{dir.get(), std::move(name), NewEntryOwner()};
}

// A random name beside the target, starting with "." so listings skip it.
Result<std::string, Error> temp_name(const std::string& name) {
  std::uint8_t random[8];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return unexpected(io_error());
  return "." + name + "." + hex::encode(ByteView(random, sizeof random)) + ".tmp";
}

// Replace: whatever regular file is there, or none. Keep: the regular file
// that must be there, whose mode the new one takes. Refuse: only where
// there is none.
enum class Existing { Replace, Keep, Refuse };

Error refusal(const fs::path& path, FileMode mode) {
  return Error::permission(std::string(mode == FileMode::Secret ? "Refusing to replace existing private key file: "
                                                                : "Refusing to replace existing file: ") +
                           path.string());
}

// Refuses what must not be written over; the metadata of the file that is
// there, or nothing when the path is free.
Result<std::optional<struct stat>, Error> check_target(const Place& place, const fs::path& path, FileMode mode,
                                                       Existing existing) {
  struct stat st {};
  if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && existing != Existing::Keep) return std::optional<struct stat>();
    return unexpected(io_error());
  }
  if (existing == Existing::Refuse) return unexpected(refusal(path, mode));
  if (S_ISLNK(st.st_mode)) return unexpected(Error::permission("Refusing to write through symbolic link: " + path.string()));
  if (!S_ISREG(st.st_mode)) return unexpected(Error::permission("Not a regular file: " + path.string()));
  return std::optional<struct stat>(st);
}

// Moves the finished temporary file to the target: over it, or only when
// the name is still free (the check before writing can be overtaken).
Result<void, Error> move_into_place(const Place& place, const std::string& temp, const fs::path& path, FileMode mode,
                                    Existing existing) {
  const int dir = place.dir;
  if (existing != Existing::Refuse) {
    // rename() replaces a link at the target itself, never what it points to.
    if (::renameat(dir, temp.c_str(), dir, place.name.c_str()) != 0) return unexpected(io_error());
    return {};
  }
  if (::renameat2(dir, temp.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return unexpected(refusal(path, mode));
  if (errno != EINVAL && errno != ENOSYS) return unexpected(io_error());
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same.
  if (::linkat(dir, temp.c_str(), dir, place.name.c_str(), 0) != 0) {
    if (errno == EEXIST) return unexpected(refusal(path, mode));
    return unexpected(io_error());
  }
  ::unlinkat(dir, temp.c_str(), 0);
  return {};
}

Result<void, Error> write_beside(const Place& place, const fs::path& path, ByteView data, FileMode mode,
                                 Existing existing) {
  const std::optional<struct stat> present = GRELK_TRY(check_target(place, path, mode, existing));
  const struct stat* like = existing == Existing::Keep && present ? &*present : nullptr;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = GRELK_TRY(temp_name(place.name));
    auto written = write_new_file_at(place.dir, temp, data, mode, place.owner, path, like);
    if (written) break;
    // Only a name that exists is tried again; whatever else was written goes.
    const bool taken = written.error().cause() && written.error().cause()->code() == EEXIST;
    if (!taken) ::unlinkat(place.dir, temp.c_str(), 0);
    if (!taken || attempt == 3) return unexpected(std::move(written).error());
  }
  if (auto moved = move_into_place(place, temp, path, mode, existing); !moved) {
    ::unlinkat(place.dir, temp.c_str(), 0);
    return unexpected(std::move(moved).error());
  }
  return sync_fd(place.dir);
}

Result<void, Error> write_beside(const fs::path& path, ByteView data, FileMode mode, Existing existing) {
  UniqueFd dir;
  const Place place = GRELK_TRY(open_place(path, dir));
  return write_beside(place, path, data, mode, existing);
}

}  // namespace

Error sensitive_file_error(const fs::path& path, Error error) {
  if (!error.cause()) return error;
  return Error::permission("Failed to create sensitive file " + path.string() + ": " + error.cause()->message());
}

namespace {

Error no_kept_name_above(std::string_view entry) {
  return Error::permission("No kept name is left above " + std::string(entry));
}

// The number of `entry` among the kept names of `base`: 1 for `base`
// itself, n for "<base>.<n>" with n from 2 written without leading zeros,
// nothing for any other name. A number too large to hold is refused, not
// passed over: the next kept name would then fall below it.
Result<std::optional<std::uint64_t>, Error> kept_number(std::string_view entry, std::string_view base) {
  if (!entry.starts_with(base)) return std::optional<std::uint64_t>();
  if (entry.size() == base.size()) return std::optional<std::uint64_t>(1);
  const std::string_view digits = entry.substr(base.size() + 1);
  if (entry[base.size()] != '.' || digits.empty() || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::optional<std::uint64_t>();
  }
  std::uint64_t number = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc()) {
    return unexpected(no_kept_name_above(entry));
  }
  return number < 2 ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(number);
}

std::string kept_name(std::string_view base, std::uint64_t number) {
  return number == 1 ? std::string(base) : std::string(base) + "." + std::to_string(number);
}

}  // namespace

Result<std::string, Error> keep_under_next_name(const fs::path& path, std::string_view base) {
  UniqueFd opened;
  const Place place = GRELK_TRY(open_place(path, opened));
  if (!is_entry_name(base)) return unexpected(Error::permission("Not a file name: " + std::string(base)));
  const int dir = place.dir;
  struct stat file {};
  if (::fstatat(dir, place.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(io_error());
  if (!S_ISREG(file.st_mode)) return unexpected(Error::permission("Not a regular file: " + path.string()));
  for (int attempt = 0;; ++attempt) {
    std::uint64_t highest = 0;
    for (const std::string& entry : GRELK_TRY(names_in(dir))) {
      const std::optional<std::uint64_t> number = GRELK_TRY(kept_number(entry, base));
      if (!number) continue;
      // Kept already, by a run stopped before it replaced the file. A
      // symbolic link is never the file, whatever it points to.
      struct stat kept {};
      if (::fstatat(dir, entry.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(kept.st_mode) &&
          kept.st_dev == file.st_dev && kept.st_ino == file.st_ino) {
        return entry;
      }
      highest = std::max(highest, *number);
    }
    if (highest == std::numeric_limits<std::uint64_t>::max()) {
      return unexpected(no_kept_name_above(kept_name(base, highest)));
    }
    // One step: the kept name exists, holding the file, or it does not. A
    // link never replaces what stands at its name; a name taken since the
    // listing is looked for again.
    const std::string name = kept_name(base, highest + 1);
    if (::linkat(dir, place.name.c_str(), dir, name.c_str(), 0) == 0) {
      GRELK_TRY_VOID(sync_fd(dir));
      return name;
    }
    if (errno != EEXIST || attempt == 3) return unexpected(io_error());
  }
}

FreshDirectory::FreshDirectory(UniqueFd parent, UniqueFd directory, std::string name, fs::path path,
                               DirectoryIdentity identity, NewEntryOwner owner)
    : parent_(std::move(parent)),
      directory_(std::move(directory)),
      name_(std::move(name)),
      path_(std::move(path)),
      identity_(identity),
      owner_(owner) {}

FreshDirectory::FreshDirectory(FreshDirectory&& other) noexcept
    : parent_(std::move(other.parent_)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      identity_(other.identity_),
      owner_(other.owner_) {}

Result<FreshDirectory, Error> FreshDirectory::create(const StateDirectory& parent, std::string name,
                                                     const NextName& next_name) {
  UniqueFd parent_fd(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent_fd.valid()) return unexpected(io_error());
  for (;;) {
    if (!is_entry_name(name)) return unexpected(Error::permission("Not a directory name: " + name));
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) == 0) break;
    const int code = errno;
    std::optional<std::string> next;
    if (code == EEXIST && next_name) next = next_name(name);
    if (!next) return unexpected(Error::io(IoError(code)));
    name = std::move(*next);
  }
  fs::path path = parent.path() / name;
  // Opened once, without following a link swapped in for it since the
  // mkdir; every file is then created through this descriptor.
  UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const Error failed = io_error();
    // What stands there now is named: someone else's by the owner rule.
    GRELK_TRY_VOID(parent.examine(name));
    const int code = failed.cause() ? failed.cause()->code() : 0;
    if (code != ENOENT && code != ENOTDIR && code != ELOOP) return unexpected(failed);
    return unexpected(
        Error::permission("Directory " + path.string() + " is not the one just created: " + failed.cause()->message()));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return unexpected(io_error());
  // The umask can only have narrowed 0700; anything else is not the
  // directory this process made.
  if (!S_ISDIR(st.st_mode) || !made_by_this_user(st) || (st.st_mode & 077) != 0) {
    return unexpected(Error::permission("Directory " + path.string() + " is not the one just created"));
  }
  if ((st.st_mode & 0700) != 0700 && ::fchmod(dir.get(), 0700) != 0) return unexpected(io_error());
  GRELK_TRY_VOID(give_new_entry(parent_fd.get(), name, dir.get(), parent.new_entry_owner(), path));
  return FreshDirectory(std::move(parent_fd), std::move(dir), std::move(name), std::move(path),
                        DirectoryIdentity{st.st_dev, st.st_ino}, parent.new_entry_owner());
}

Result<void, Error> FreshDirectory::write_file(std::string_view file_name, ByteView data, FileMode mode) {
  if (!is_entry_name(file_name)) return unexpected(Error::permission("Not a file name: " + std::string(file_name)));
  return write_new_file_at(directory_.get(), std::string(file_name), data, mode, owner_, file_path(file_name));
}

Result<void, Error> FreshDirectory::finish() {
  GRELK_TRY_VOID(sync_fd(directory_.get()));
  if (::fchmod(directory_.get(), kDirectoryMode & ~current_umask()) != 0) return unexpected(io_error());
  return sync_fd(parent_.get());
}

Result<void, Error> replace_file(const fs::path& path, ByteView data, FileMode mode) {
  return write_beside(path, data, mode, Existing::Replace);
}

Result<void, Error> replace_file_at(const StateDirectory& dir, std::string_view name, ByteView data, FileMode mode) {
  const fs::path path = dir.path() / name;
  if (!is_entry_name(name)) return unexpected(Error::permission("Not a file path: " + path.string()));
  return write_beside(Place{dir.fd(), std::string(name), dir.new_entry_owner()}, path, data, mode, Existing::Replace);
}

Result<void, Error> create_new_file(const fs::path& path, ByteView data, FileMode mode) {
  return write_beside(path, data, mode, Existing::Refuse);
}

Result<void, Error> replace_existing_file(const fs::path& path, ByteView data) {
  return write_beside(path, data, FileMode::Secret, Existing::Keep);
}

namespace {

// The name a temporary file of replace_file stands beside, or nothing when
// `entry` is not one: "." + name + "." + 16 digits + ".tmp", the name a
// plain entry name.
std::optional<std::string_view> replacement_target(std::string_view entry) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandomDigits = 16;
  if (entry.size() < 1 + 1 + 1 + kRandomDigits + kSuffix.size() || entry.front() != '.' || !entry.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view rest = entry.substr(0, entry.size() - kSuffix.size());
  const std::string_view digits = rest.substr(rest.size() - kRandomDigits);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  if (rest[rest.size() - kRandomDigits - 1] != '.') return std::nullopt;
  const std::string_view name = rest.substr(1, rest.size() - kRandomDigits - 2);
  if (!is_entry_name(name)) return std::nullopt;
  return name;
}

}  // namespace

bool is_replacement_leftover(std::string_view entry, std::optional<std::string_view> target) {
  const std::optional<std::string_view> name = replacement_target(entry);
  return name && (!target || *name == *target);
}

namespace {

// Overwrites the regular file `name` in `dir` with zeros and syncs it,
// unless it has another link: the bytes would change under that name too,
// which this process never made.
Result<void, Error> wipe_file_at(int dir, const std::string& name) {
  UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return unexpected(io_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unexpected(io_error());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  const std::vector<std::uint8_t> zeros(4096, 0);
  for (off_t left = st.st_size; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
    if (auto written = core::write_all(file.get(), ByteView(zeros.data(), piece)); !written) {
      return unexpected(Error::io(written.error()));
    }
    left -= static_cast<off_t>(piece);
  }
  if (auto synced = core::sync_file(file.get()); !synced) return unexpected(Error::io(synced.error()));
  return {};
}

}  // namespace

Result<std::size_t, Error> remove_replacement_leftovers(int dir, std::optional<std::string_view> target) {
  return remove_replacement_leftovers(dir, [&](std::string_view name) { return !target || name == *target; });
}

Result<std::size_t, Error> remove_replacement_leftovers(int dir, const LeftoverTargets& targets) {
  std::size_t removed = 0;
  for (const std::string& name : GRELK_TRY(names_in(dir))) {
    const std::optional<std::string_view> target = replacement_target(name);
    if (!target || !targets(*target)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return unexpected(io_error());
    }
    if (!S_ISREG(st.st_mode) || !made_by_this_user(st)) continue;
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return unexpected(io_error());
    }
    ++removed;
  }
  if (removed > 0) GRELK_TRY_VOID(sync_fd(dir));
  return removed;
}

Result<UniqueFd, Error> lock_for_replacement(int dir, const LeftoverTargets& targets) {
  // A description of its own: a lock of the caller's descriptor would last
  // as long as the caller keeps that open, and conflict with nothing it holds.
  UniqueFd locked(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!locked.valid()) return unexpected(io_error());
  while (::flock(locked.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unexpected(io_error());
  }
  if (auto removed = remove_replacement_leftovers(locked.get(), targets); !removed) {
    return unexpected(std::move(removed).error());
  }
  return locked;
}

Result<UniqueFd, Error> lock_for_replacement(const fs::path& directory, const LeftoverTargets& targets) {
  const UniqueFd dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return unexpected(io_error());
  return lock_for_replacement(dir.get(), targets);
}

Result<MadeDirectory, Error> remove_made_directory(int parent, const std::string& name,
                                                   std::optional<DirectoryIdentity> made) {
  if (!is_entry_name(name)) return unexpected(Error::permission("Not a directory name: " + name));
  if (!made) {
    // Made but never recorded: empty still, unless it is someone else's.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) {
      GRELK_TRY_VOID(sync_fd(parent));
      return MadeDirectory::Removed;
    }
    if (errno == ENOENT) return MadeDirectory::Absent;
    if (errno == ENOTEMPTY || errno == EEXIST) return MadeDirectory::NotEmpty;
    if (errno == ENOTDIR) return MadeDirectory::NotTheOne;
    return unexpected(io_error());
  }
  const auto is_made = [&](const struct stat& st) {
    return S_ISDIR(st.st_mode) && DirectoryIdentity{st.st_dev, st.st_ino} == *made;
  };
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return MadeDirectory::Absent;
    return unexpected(io_error());
  }
  if (!is_made(st)) return MadeDirectory::NotTheOne;
  UniqueFd directory(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) return unexpected(io_error());
  if (::fstat(directory.get(), &st) != 0) return unexpected(io_error());
  if (!is_made(st)) return MadeDirectory::NotTheOne;
  for (const std::string& file : GRELK_TRY(names_in(directory.get()))) {
    struct stat entry {};
    if (::fstatat(directory.get(), file.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(io_error());
    if (S_ISREG(entry.st_mode)) GRELK_TRY_VOID(wipe_file_at(directory.get(), file));
    // Anything else but a link fails here and stops the removal.
    if (::unlinkat(directory.get(), file.c_str(), 0) != 0) return unexpected(io_error());
  }
  // The name is looked at once more: only the directory made is removed.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_made(st)) return MadeDirectory::NotTheOne;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return unexpected(io_error());
  GRELK_TRY_VOID(sync_fd(parent));
  return MadeDirectory::Removed;
}

}  // namespace grelk::common
