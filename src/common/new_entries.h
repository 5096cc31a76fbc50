#pragma once
// Whose the entries are that the shell creates below a state directory.
//
// `security harden`, run as root, hands the state directory to a service
// account, and operators then often run the shell as root. What root
// creates there (a certificate's directory and key, a CA's directory, a
// CRL copy, a backup, the audit log, a marker, the saved state) is given
// to the owner and group of the state directory, so that the account can
// still read and write everything in it. Anyone else running the shell
// cannot give a file away and keeps what it creates.
//
// NewEntryOwner::give is the one place that sets the owner of a new entry;
// every function that creates a file or directory below the state
// directory calls it right after the entry is made, before a byte of it is
// written. When it cannot, the creation fails naming the entry (and the
// entry is removed again), so the command fails before its change is
// recorded.
//
// A directory, a marker or a log is created first and given second: a
// process killed in between leaves it root's (certs/, crls/, backups/,
// audit.log), and a later run finds it there and leaves it as it is;
// `security harden` gives it over again. (Files written whole are given
// under a temporary name before they are renamed into place.)

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/file_io.h"
#include "core/result.h"

namespace grelk::common {

class NewEntryOwner {
 public:
  // Gives nothing away: new entries stay this process's user's.
  NewEntryOwner() = default;

  // For the state directory whose own metadata is `state_dir`: its owner
  // and group when this process runs as root and the directory is another
  // user's; nothing otherwise.
  static NewEntryOwner of(const struct stat& state_dir);
  // For a file that replaces the one whose metadata is `replaced`: that
  // file's owner and group, so that a replaced file stays whose it was.
  // Root must manage it; anyone else owns the file already and keeps the
  // group where it may.
  static NewEntryOwner like(const struct stat& replaced);

  bool gives() const { return owner_.has_value(); }

  // Gives the entry just created, open as `fd` (a file or a directory, not
  // a link), to the state directory's owner and group. Nothing to do when
  // there is no one to give it to. Failures: Permission "Cannot give <path>
  // to uid N, gid M, who own the state directory: <reason>" (or "who own
  // the file it replaces").
  Result<void, Error> give(int fd, const std::filesystem::path& path) const;

 private:
  struct Account {
    uid_t uid;
    gid_t gid;
    bool required;  // a failure to give it fails the creation
  };
  NewEntryOwner(Account owner, const char* whose) : owner_(owner), whose_(whose) {}

  std::optional<Account> owner_;
  const char* whose_ = "";  // what the account owns, for the failure
};

// Creates the file `name` in the open directory `dir` new, never an
// existing entry and never through a link (O_CREAT, O_EXCL, O_NOFOLLOW and
// O_CLOEXEC added to `flags`), then gives it to `owner`; `path` names it in
// a failure. A file that cannot be given is removed again.
// Failures: Io (the open's: EEXIST when the name is taken), Permission (as
// NewEntryOwner::give).
Result<UniqueFd, Error> create_new_file_at(int dir, const std::string& name, int flags, mode_t mode,
                                           const NewEntryOwner& owner, const std::filesystem::path& path);

// Gives the file or directory `name` that this process has just made in
// `dir`, open as `made`, to `owner`; one that cannot be given is removed
// again (a directory is still empty then). Failures: as NewEntryOwner::give.
Result<void, Error> give_new_entry(int dir, const std::string& name, int made, const NewEntryOwner& owner,
                                   const std::filesystem::path& path);

}  // namespace grelk::common
