#include "common/state_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/state_names.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;

class TrustedOwners {
 public:
  static Result<TrustedOwners, Error> of(const fs::path& state_dir) {
    struct stat st {};
    if (::stat(state_dir.c_str(), &st) != 0) return unexpected(Error::io(IoError::last()));
    return TrustedOwners(st.st_uid);
  }

  bool trust(uid_t uid) const {
    return uid == 0 || uid == ::getuid() || uid == ::geteuid() || uid == directory_owner_;
  }

 private:
  explicit TrustedOwners(uid_t directory_owner) : directory_owner_(directory_owner) {}
  uid_t directory_owner_;
};

// `what` is the subject: "it is", "it is a symbolic link", "it leads to a file".
Error refused(const fs::path& path, std::string_view what, uid_t uid) {
  return Error::permission("Refusing to use " + path.string() + ": " + std::string(what) + " owned by uid " +
                           std::to_string(uid) + ", not by this user, root or the owner of the state directory");
}

// A name that is no single entry would reach past the entry checked, or
// out of the state directory.
constexpr std::string_view kEntryWhat = "State directory entry";

constexpr std::string_view kEntry = "it is";
constexpr std::string_view kLink = "it is a symbolic link";
constexpr std::string_view kTarget = "it leads to a file";

// `entry` is the entry's own metadata (lstat).
Result<void, Error> check_entry(const TrustedOwners& owners, const fs::path& path, const struct stat& entry) {
  if (!S_ISLNK(entry.st_mode)) {
    if (!owners.trust(entry.st_uid)) return unexpected(refused(path, kEntry, entry.st_uid));
    return {};
  }
  if (!owners.trust(entry.st_uid)) return unexpected(refused(path, kLink, entry.st_uid));
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    // A link of our own that leads nowhere yet: whatever uses it finds
    // nothing there, or creates what the operator's link names.
    if (errno == ENOENT) return {};
    return unexpected(Error::io(IoError::last()));
  }
  if (!owners.trust(target.st_uid)) return unexpected(refused(path, kTarget, target.st_uid));
  return {};
}

// The entry's own metadata, or nothing when there is no entry.
Result<std::optional<struct stat>, Error> entry_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return unexpected(Error::io(IoError::last()));
}

}  // namespace

Result<void, Error> check_state_entry(const fs::path& state_dir, std::string_view name) {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const TrustedOwners owners = GRELK_TRY(TrustedOwners::of(state_dir));
  const fs::path path = state_dir / name;
  const std::optional<struct stat> entry = GRELK_TRY(entry_metadata(path));
  if (!entry) return {};
  return check_entry(owners, path, *entry);
}

Result<UniqueFd, Error> open_state_entry(const fs::path& state_dir, std::string_view name, int flags, mode_t mode) {
  GRELK_TRY_VOID(check_entry_name(kEntryWhat, name));
  const TrustedOwners owners = GRELK_TRY(TrustedOwners::of(state_dir));
  const fs::path path = state_dir / name;
  const std::optional<struct stat> entry = GRELK_TRY(entry_metadata(path));
  if (entry) GRELK_TRY_VOID(check_entry(owners, path, *entry));
  // Only a link that was checked is followed.
  const bool link = entry && S_ISLNK(entry->st_mode);
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | (link ? 0 : O_NOFOLLOW), mode));
  if (!fd.valid()) return unexpected(Error::io(IoError::last()));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unexpected(Error::io(IoError::last()));
  if (!owners.trust(opened.st_uid)) return unexpected(refused(path, link ? kTarget : kEntry, opened.st_uid));
  return fd;
}

Result<UniqueFd, Error> open_state_path(const fs::path& state_dir, const std::vector<std::string>& components,
                                        int flags) {
  if (components.empty()) return unexpected(Error::permission("No entry named below " + state_dir.string()));
  for (const auto& component : components) GRELK_TRY_VOID(check_entry_name(kEntryWhat, component));
  const TrustedOwners owners = GRELK_TRY(TrustedOwners::of(state_dir));
  const bool last_is_first = components.size() == 1;
  UniqueFd fd = GRELK_TRY(open_state_entry(state_dir, components.front(),
                                           last_is_first ? flags : O_RDONLY | O_DIRECTORY));
  fs::path path = state_dir / components.front();
  for (std::size_t i = 1; i < components.size(); ++i) {
    path /= components[i];
    const int step_flags = i + 1 == components.size() ? flags : O_RDONLY | O_DIRECTORY;
    UniqueFd next(::openat(fd.get(), components[i].c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return unexpected(Error::io(IoError::last()));
    struct stat opened {};
    if (::fstat(next.get(), &opened) != 0) return unexpected(Error::io(IoError::last()));
    if (!owners.trust(opened.st_uid)) return unexpected(refused(path, kEntry, opened.st_uid));
    fd = std::move(next);
  }
  return fd;
}

Result<void, Error> make_state_directory(const fs::path& state_dir, std::string_view name) {
  // Checked before, so that a planted link is named as such rather than
  // failing as a name that exists; and after, for one made meanwhile.
  GRELK_TRY_VOID(check_state_entry(state_dir, name));
  if (auto made = make_directories(state_dir / name); !made) return unexpected(Error::io(made.error()));
  return check_state_entry(state_dir, name);
}

}  // namespace grelk::common
