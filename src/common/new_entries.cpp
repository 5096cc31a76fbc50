/*
 * Hands each entry this process creates to an owner right after making it. NewEntryOwner holds an
 * optional uid, gid and whether failing is fatal, and give applies it with fchown on the open
 * descriptor. give_new_entry removes an entry that could not be given, and create_new_file_at
 * makes a file exclusively before passing it on.
 */
#include "common/new_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace grelk::common {

NewEntryOwner NewEntryOwner::of(const struct stat& state_dir) {
  // Only root may give a file away; a directory of root's own needs nothing.
  if (::geteuid() != 0 || state_dir.st_uid == 0) return NewEntryOwner();
  return NewEntryOwner(Account{state_dir.st_uid, state_dir.st_gid, true}, "the state directory");
}

NewEntryOwner NewEntryOwner::like(const struct stat& replaced) {
  // For a non-root process required is false, so a failed fchown keeps the file as created and
  // give still succeeds.
  return NewEntryOwner(Account{replaced.st_uid, replaced.st_gid, ::geteuid() == 0}, "the file it replaces");
}

Result<void, Error> NewEntryOwner::give(int fd, const std::filesystem::path& path) const {
  if (!owner_) return {};
  if (::fchown(fd, owner_->uid, owner_->gid) == 0 || !owner_->required) return {};
  return unexpected(Error::permission("Cannot give " + path.string() + " to uid " + std::to_string(owner_->uid) +
                                      ", gid " + std::to_string(owner_->gid) + ", who own " + whose_ + ": " +
                                      IoError::last().message()));
}

Result<void, Error> give_new_entry(int dir, const std::string& name, int made, const NewEntryOwner& owner,
                                   const std::filesystem::path& path) {
  auto given = owner.give(made, path);
  if (given) return given;
  // Only the entry made here goes, not whatever was put at its name since.
  struct stat opened {};
  struct stat named {};
  if (::fstat(made, &opened) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    ::unlinkat(dir, name.c_str(), S_ISDIR(opened.st_mode) ? AT_REMOVEDIR : 0);
  }
  return given;
}

Result<UniqueFd, Error> create_new_file_at(int dir, const std::string& name, int flags, mode_t mode,
                                           const NewEntryOwner& owner, const std::filesystem::path& path) {
  // O_CREAT with O_EXCL fails with EEXIST on a taken name, so give_new_entry only ever acts on a
  // file this call created.
  UniqueFd file(::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return unexpected(Error::io(IoError::last()));
  GRELK_TRY_VOID(give_new_entry(dir, name, file.get(), owner, path));
  return file;
}

}  // namespace grelk::common
