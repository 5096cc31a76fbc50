#include "common/state_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "common/state_names.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;

// A name that is no single entry would reach past the entry checked, or
// out of the state directory.
constexpr std::string_view kEntryWhat = "State directory entry";

constexpr std::string_view kEntry = "it is";
constexpr std::string_view kLink = "it is a symbolic link";
constexpr std::string_view kTarget = "it leads to a file";

Error io_error() { return Error::io(IoError::last()); }

// The form of every refusal of an entry: the path, then why.
Error refusal(const fs::path& path, std::string_view why) {
  return Error::permission("Refusing to use " + path.string() + ": " + std::string(why));
}

bool is_missing(const Error& error) { return error.cause() && error.cause()->code() == ENOENT; }

// Links followed one after another below the state directory before the
// walk gives up, as the kernel does.
constexpr int kMostLinks = 40;

}  // namespace

bool TrustedOwners::trust(uid_t uid) const {
  return uid == 0 || uid == ::getuid() || uid == ::geteuid() || uid == directory_owner_;
}

bool TrustedOwners::runner_owns_directory() const { return ::geteuid() == directory_owner_; }

bool TrustedOwners::linked_in(const struct stat& st) const {
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_uid != directory_owner_ && !runner_owns_directory();
}

Result<StateDirectory, Error> StateDirectory::open(const fs::path& state_dir) {
  UniqueFd fd(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return unexpected(io_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(io_error());
  auto top = std::make_shared<Top>(Top{UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), state_dir});
  if (!top->fd.valid()) return unexpected(io_error());
  return StateDirectory(std::move(fd), state_dir, TrustedOwners(st.st_uid, NewEntryOwner::of(st)), std::move(top), {});
}

StateDirectory StateDirectory::child(std::string_view name, UniqueFd fd) const {
  std::vector<std::string> below = below_;
  below.emplace_back(name);
  return StateDirectory(std::move(fd), path_ / name, owners_, top_, std::move(below));
}

Error StateDirectory::refused(std::string_view name, std::string_view what, uid_t uid) const {
  return refusal(path_ / name, std::string(what) + " owned by uid " + std::to_string(uid) +
                                   ", not by this user, root or the owner of the state directory");
}

// Whoever made the link (the operator's own, which the directory's owner
// may have moved, too): the refusal says what works instead.
Error StateDirectory::leads_outside(std::string_view name, uid_t uid) const {
  const std::string owner = std::to_string(owners_.directory_owner());
  return refusal(path_ / name, std::string(kLink) + " owned by uid " + std::to_string(uid) +
                                   " that leads outside the state directory, which uid " + owner +
                                   " owns; run the shell as uid " + owner +
                                   ", or give the command a path outside the state directory (for example "
                                   "`backup create -o <dir>`)");
}

Error StateDirectory::linked_in(std::string_view name, const struct stat& st) const {
  return refusal(path_ / name, "it has " + std::to_string(st.st_nlink) + " links and is owned by uid " +
                                   std::to_string(st.st_uid) +
                                   ", not by the owner of the state directory: a file linked in from elsewhere");
}

Result<OpenedEntry, Error> StateDirectory::open_entry(std::string_view name, int flags, mode_t mode) const {
  return open_entry(name, flags, mode, 0);
}

Result<OpenedEntry, Error> StateDirectory::open_entry(std::string_view name, int flags, mode_t mode,
                                                      int links) const {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const std::string entry(name);
  // Truncating is a change: only once the owner is known.
  const bool truncate = (flags & O_TRUNC) != 0;
  const bool writes =
      (flags & O_PATH) == 0 && ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_APPEND)) != 0);
  // Opening a FIFO waits for its other end: someone else's would hold the
  // shell before its owner is looked at. The caller's blocking mode is
  // given back once the owner is known.
  const bool blocking = (flags & (O_NONBLOCK | O_PATH)) == 0;
  flags = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK;
  // Most entries are no link: one openat and one fstat.
  OpenedEntry opened{UniqueFd(::openat(fd_.get(), entry.c_str(), flags | O_NOFOLLOW, mode)), {}, false};
  if (!opened.fd.valid()) {
    const int code = errno;
    const Error failed = io_error();
    struct stat st {};
    if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected(failed);
    // Whatever kept it from opening (a link, a socket, a file where a
    // directory was asked for, a mode that shuts this user out), someone
    // else's entry is named as theirs.
    if (!owners_.trust(st.st_uid)) return unexpected(refused(name, S_ISLNK(st.st_mode) ? kLink : kEntry, st.st_uid));
    // A link gives ELOOP, or ENOTDIR when a directory was asked for.
    if (!S_ISLNK(st.st_mode) || (code != ELOOP && code != ENOTDIR)) return unexpected(failed);
    if ((flags & (O_NOFOLLOW | O_EXCL)) != 0) {
      return unexpected(refusal(path_ / name, "it is a symbolic link, and none is followed at this name"));
    }
    opened = GRELK_TRY(follow_link(name, flags, mode, links));
  } else {
    if (::fstat(opened.fd.get(), &opened.st) != 0) return unexpected(io_error());
    // O_PATH opens a link itself.
    if (S_ISLNK(opened.st.st_mode)) {
      if (!owners_.trust(opened.st.st_uid)) return unexpected(refused(name, kLink, opened.st.st_uid));
      if ((flags & O_NOFOLLOW) == 0) opened = GRELK_TRY(follow_link(name, flags, mode, links));
    } else if (!owners_.trust(opened.st.st_uid)) {
      return unexpected(refused(name, kEntry, opened.st.st_uid));
    } else if (owners_.linked_in(opened.st)) {
      opened.linked_in = linked_in(name, opened.st);
    }
  }
  if (writes && opened.linked_in) return unexpected(*opened.linked_in);
  if (truncate && ::ftruncate(opened.fd.get(), 0) != 0) return unexpected(io_error());
  if (blocking) {
    const int status = ::fcntl(opened.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(opened.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return unexpected(io_error());
  }
  return opened;
}

// The link is pinned (opened itself) before its text is read, so the link
// whose owner was checked is the one followed, whatever is swapped in.
Result<OpenedEntry, Error> StateDirectory::follow_link(std::string_view name, int flags, mode_t mode,
                                                       int links) const {
  const std::string entry(name);
  UniqueFd link(::openat(fd_.get(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return unexpected(io_error());
  struct stat st {};
  if (::fstat(link.get(), &st) != 0) return unexpected(io_error());
  if (!S_ISLNK(st.st_mode)) return unexpected(Error::io(IoError(ELOOP)));
  if (!owners_.trust(st.st_uid)) return unexpected(refused(name, kLink, st.st_uid));
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
  if (length < 0) return unexpected(io_error());
  if (static_cast<std::size_t>(length) == target.size()) return unexpected(Error::io(IoError(ENAMETOOLONG)));
  target.resize(static_cast<std::size_t>(length));
  // Taken lexically, a target below the state directory is entries of it,
  // each reached by the rule from the top: a link never leads on through
  // one that someone else put in its place, nor out through a directory
  // renamed on the way.
  if (const auto inside = inside_names(target)) return open_below_top(*inside, flags, mode, links);
  // Whoever made it, the directory's owner may have put it here (moved,
  // or hard-linked from another of root's): out of the state directory it
  // leads only the directory's owner, as far as the kernel lets it.
  if (!owners_.runner_owns_directory()) return unexpected(leads_outside(name, st.st_uid));
  // Elsewhere, the target as the operator wrote it, relative to the link's
  // directory, resolved by the kernel.
  OpenedEntry opened{UniqueFd(::openat(fd_.get(), target.c_str(), flags, mode)), {}, true};
  if (!opened.fd.valid()) {
    const Error failed = io_error();
    // Someone else's file where a directory was asked for is named as theirs.
    if (::fstatat(fd_.get(), target.c_str(), &st, 0) == 0 && !owners_.trust(st.st_uid)) {
      return unexpected(refused(name, kTarget, st.st_uid));
    }
    return unexpected(failed);
  }
  if (::fstat(opened.fd.get(), &opened.st) != 0) return unexpected(io_error());
  if (!owners_.trust(opened.st.st_uid)) return unexpected(refused(name, kTarget, opened.st.st_uid));
  return opened;
}

std::optional<std::vector<std::string>> StateDirectory::inside_names(const std::string& target) const {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::vector<std::string> names = below_;
  for (const fs::path& part : fs::path(target)) {
    const std::string name = part.string();
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
  }
  return names;
}

Result<OpenedEntry, Error> StateDirectory::open_below_top(const std::vector<std::string>& names, int flags,
                                                          mode_t mode, int links) const {
  if (links >= kMostLinks) return unexpected(Error::io(IoError(ELOOP)));
  if (names.empty()) {
    // The state directory itself, whose owner the rule trusts.
    OpenedEntry opened{UniqueFd(::openat(top_->fd.get(), ".", flags, mode)), {}, true};
    if (!opened.fd.valid() || ::fstat(opened.fd.get(), &opened.st) != 0) return unexpected(io_error());
    return opened;
  }
  UniqueFd top_fd(::fcntl(top_->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!top_fd.valid()) return unexpected(io_error());
  StateDirectory at(std::move(top_fd), top_->path, owners_, top_, {});
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    OpenedEntry dir = GRELK_TRY(at.open_entry(names[i], O_RDONLY | O_DIRECTORY, 0, links + 1));
    at = at.child(names[i], std::move(dir.fd));
  }
  // Created as every entry here is: given to the state directory's owner.
  OpenedEntry opened = GRELK_TRY((flags & O_CREAT) != 0 ? at.open_or_create_entry(names.back(), flags, mode, links + 1)
                                                         : at.open_entry(names.back(), flags, mode, links + 1));
  opened.through_link = true;
  return opened;
}

Result<UniqueFd, Error> StateDirectory::open(std::string_view name, int flags, mode_t mode) const {
  OpenedEntry opened = GRELK_TRY(open_entry(name, flags, mode));
  return std::move(opened.fd);
}

Result<StateDirectory, Error> StateDirectory::enter(std::string_view name) const {
  UniqueFd fd = GRELK_TRY(open(name, O_RDONLY | O_DIRECTORY));
  return child(name, std::move(fd));
}

Result<StateDirectory, Error> StateDirectory::make(std::string_view name) const {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const std::string entry(name);
  const bool made = ::mkdirat(fd_.get(), entry.c_str(), 0755) == 0;
  // A planted link is named as such rather than failing as a name that exists.
  if (!made && errno != EEXIST) return unexpected(io_error());
  StateDirectory entered = GRELK_TRY(enter(name));
  // Given only while it is the directory this user just made: one that
  // someone else put at the name meanwhile is theirs already.
  struct stat st {};
  if (made && ::fstat(entered.fd(), &st) == 0 && st.st_uid == ::geteuid()) {
    GRELK_TRY_VOID(give_new_entry(fd_.get(), entry, entered.fd(), new_entry_owner(), entered.path()));
  }
  return entered;
}

Result<UniqueFd, Error> StateDirectory::create(std::string_view name, int flags, mode_t mode) const {
  OpenedEntry created = GRELK_TRY(create_entry(name, flags, mode, 0));
  return std::move(created.fd);
}

Result<OpenedEntry, Error> StateDirectory::create_entry(std::string_view name, int flags, mode_t mode,
                                                        int links) const {
  OpenedEntry created = GRELK_TRY(open_entry(name, flags | O_CREAT | O_EXCL, mode, links));
  GRELK_TRY_VOID(give_new_entry(fd_.get(), std::string(name), created.fd.get(), new_entry_owner(), path_ / name));
  return created;
}

Result<UniqueFd, Error> StateDirectory::open_or_create(std::string_view name, int flags, mode_t mode) const {
  OpenedEntry opened = GRELK_TRY(open_or_create_entry(name, flags, mode, 0));
  return std::move(opened.fd);
}

Result<OpenedEntry, Error> StateDirectory::open_or_create_entry(std::string_view name, int flags, mode_t mode,
                                                                int links) const {
  flags &= ~(O_CREAT | O_EXCL);
  // Two rounds: an entry made or removed by someone else between the open
  // and the create is looked at again once; a third is the race's error.
  Error lost = Error::io(IoError(EEXIST));
  for (int round = 0; round < 2; ++round) {
    auto opened = open_entry(name, flags, mode, links);
    if (opened || !is_missing(opened.error())) return opened;
    auto created = create_entry(name, flags, mode, links);
    const bool taken = !created && created.error().cause() && created.error().cause()->code() == EEXIST;
    if (!taken) return created;
    // A trusted link that leads nowhere yet is followed to create what it
    // names: below the state directory it is created (and given) as here;
    // an operator's link to another disk creates its target there, kept as
    // made.
    struct stat st {};
    if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return open_entry(name, flags | O_CREAT, mode, links);
    }
    lost = std::move(created).error();
  }
  return unexpected(std::move(lost));
}

Result<std::optional<struct stat>, Error> StateDirectory::examine(std::string_view name, EntryUse use) const {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(fd_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return unexpected(io_error());
  }
  if (!S_ISLNK(st.st_mode)) {
    if (!owners_.trust(st.st_uid)) return unexpected(refused(name, kEntry, st.st_uid));
    if (use == EntryUse::Write && owners_.linked_in(st)) return unexpected(linked_in(name, st));
    return std::optional<struct stat>(st);
  }
  // A link of our own that leads nowhere yet passes: whatever uses it finds
  // nothing there, or creates what the operator's link names.
  auto target = open_entry(name, O_PATH);
  if (!target && !is_missing(target.error())) return unexpected(target.error());
  if (target && use == EntryUse::Write && target->linked_in) return unexpected(*target->linked_in);
  return std::optional<struct stat>(st);
}

Result<std::vector<std::string>, Error> StateDirectory::names() const { return names_in(fd_.get()); }

Result<std::vector<std::string>, Error> names_in(int dir) {
  // A descriptor of its own: closedir closes it, and the reading starts at
  // the directory's beginning.
  UniqueFd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy.valid()) return unexpected(io_error());
  DIR* listing = ::fdopendir(copy.get());
  if (!listing) return unexpected(io_error());
  copy.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return unexpected(Error::io(IoError(read_error)));
  return names;
}

Result<StateDirectory, Error> enter_state_path(const fs::path& state_dir, const std::vector<std::string>& components) {
  for (const auto& component : components) GRELK_TRY_VOID(check_entry_name(kEntryWhat, component));
  StateDirectory dir = GRELK_TRY(StateDirectory::open(state_dir));
  for (const auto& component : components) dir = GRELK_TRY(dir.enter(component));
  return dir;
}

Result<void, Error> check_state_entry(const fs::path& state_dir, std::string_view name, EntryUse use) {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const StateDirectory dir = GRELK_TRY(StateDirectory::open(state_dir));
  GRELK_TRY_VOID(dir.examine(name, use));
  return {};
}

Result<UniqueFd, Error> open_state_entry(const fs::path& state_dir, std::string_view name, int flags, mode_t mode) {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const StateDirectory dir = GRELK_TRY(StateDirectory::open(state_dir));
  return dir.open(name, flags, mode);
}

Result<UniqueFd, Error> open_state_path(const fs::path& state_dir, const std::vector<std::string>& components,
                                        int flags) {
  if (components.empty()) return unexpected(Error::permission("No entry named below " + state_dir.string()));
  for (const auto& component : components) GRELK_TRY_VOID(check_entry_name(kEntryWhat, component));
  const StateDirectory dir =
      GRELK_TRY(enter_state_path(state_dir, std::vector<std::string>(components.begin(), components.end() - 1)));
  return dir.open(components.back(), flags);
}

Result<void, Error> make_state_directory(const fs::path& state_dir, std::string_view name) {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const StateDirectory dir = GRELK_TRY(StateDirectory::open(state_dir));
  GRELK_TRY_VOID(dir.make(name));
  return {};
}

std::optional<std::vector<std::string>> entries_below(const fs::path& state_dir, const fs::path& path) {
  struct stat top {};
  if (::stat(state_dir.c_str(), &top) != 0) return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  // Normalised, a path has ".." only at its start: the state directory is
  // looked for after them, so what follows it names entries below it.
  std::size_t climbs = 0;
  while (climbs < parts.size() && parts[climbs] == "..") ++climbs;
  // The shortest way that reaches the state directory: a planted link
  // further down that leads back to it is one of its entries, for the rule
  // to refuse.
  fs::path way = path.is_absolute() ? fs::path() : fs::path(".");
  for (std::size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) way /= parts[i - 1];
    struct stat st {};
    if (i < climbs || way.empty() || ::stat(way.c_str(), &st) != 0) continue;
    if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) {
      return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
    }
  }
  return std::nullopt;
}

}  // namespace grelk::common
