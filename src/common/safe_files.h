#pragma once
// Writing files so that no other local user can read them early, redirect
// them through a planted link or leave half of them behind:
//
// - FreshDirectory: a set of files in a directory this process has just
//   made (0700 while it is written, every file created new); what becomes
//   of it when the record that names it is never saved is the caller's
//   marker's to say (remove_made_directory);
// - replace_file: a file at a path the operator named, written beside it and
//   renamed over it in one step; a symbolic link there is refused;
// - create_new_file: the same, but an existing entry is never replaced (a
//   private key at a default output path may be the only copy).
//
// Directories this process makes are never group- or other-writable: 0755
// less the umask (see make_directories in file_io.h).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"
#include "common/new_entries.h"
#include "common/state_entries.h"
#include "core/bytes.h"
#include "core/result.h"

namespace grelk::common {

// Public: 0644 less the umask. Secret (key material): 0600 from the first
// byte, whatever the umask.
enum class FileMode { Public, Secret };

// What tells one directory from any other put at its name later.
struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// A directory created fresh by this process for the files of one record
// (a certificate's, a CA's). While it is written it is 0700 and checked to
// be ours; each file is created new inside it (openat, O_EXCL, O_NOFOLLOW),
// so nothing planted there or swapped in receives a byte. Dropping it
// removes nothing: a destructor cannot report a failure, and only the
// caller knows whether the record that names it was saved. The caller
// records identity() as soon as it is made, and a recovery removes the
// directory by it (remove_made_directory).
class FreshDirectory {
 public:
  // Gives the name to try after `taken` was found to exist, or nothing to
  // give up (the "exists" failure then stands).
  using NextName = std::function<std::optional<std::string>(const std::string& taken)>;

  // Makes parent/name (mode 0700) in the state directory or a directory
  // below it, reached by its owner rule; it and its files are given as the
  // parent's new_entry_owner() says. An existing entry of that name fails
  // with Io(EEXIST) unless `next_name` supplies another.
  // Failures: Io, Permission (the new directory is not ours or not 0700, or
  // cannot be given).
  static Result<FreshDirectory, Error> create(const StateDirectory& parent, std::string name,
                                              const NextName& next_name = {});

  FreshDirectory(FreshDirectory&& other) noexcept;
  FreshDirectory& operator=(FreshDirectory&&) = delete;
  FreshDirectory(const FreshDirectory&) = delete;
  FreshDirectory& operator=(const FreshDirectory&) = delete;
  ~FreshDirectory() = default;

  // The name finally used, and parent/name.
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  // The device and inode of the directory made.
  const DirectoryIdentity& identity() const { return identity_; }
  // parent/name/file_name.
  std::filesystem::path file_path(std::string_view file_name) const { return path_ / file_name; }

  // Creates the file (a plain name) and writes and syncs `data`.
  // Failures: Io, Permission (a name with "/" or "..").
  Result<void, Error> write_file(std::string_view file_name, ByteView data, FileMode mode);
  // Once every file is written: syncs the directory and its parent and gives
  // the directory its final mode, 0755 less the umask. Failures: Io.
  Result<void, Error> finish();

 private:
  FreshDirectory(UniqueFd parent, UniqueFd directory, std::string name, std::filesystem::path path,
                 DirectoryIdentity identity, NewEntryOwner owner);

  UniqueFd parent_;
  UniqueFd directory_;
  std::string name_;
  std::filesystem::path path_;
  DirectoryIdentity identity_;
  NewEntryOwner owner_;  // whom the directory and its files are given to
};

// Writes `data` to `path`: a temporary file in the same directory (created
// new, 0600 for Secret), synced, then renamed over the target, so an
// existing regular file is replaced whole and ends with our owner and mode.
// A symbolic link or other non-regular file at `path` is refused. The
// directory must exist. Failures: Io, Permission (the refusals).
Result<void, Error> replace_file(const std::filesystem::path& path, ByteView data, FileMode mode);

// As replace_file for the file `name` (a plain name) of a directory below
// the state directory, reached by its rule; a new file is given as the
// directory's new_entry_owner() says.
Result<void, Error> replace_file_at(const StateDirectory& dir, std::string_view name, ByteView data, FileMode mode);

// As replace_file for a regular file that must be there: the new file takes
// its permission bits, and its owner and group where this process may give
// them (root), instead of those of a FileMode. Failures: as replace_file;
// Io(ENOENT) when there is no file.
Result<void, Error> replace_existing_file(const std::filesystem::path& path, ByteView data);

// True when `entry` is the name of a temporary file that replace_file
// writes beside `target` (".<target>.<16 hex digits>.tmp"); with no target,
// beside any file.
bool is_replacement_leftover(std::string_view entry, std::optional<std::string_view> target = std::nullopt);

// Removes from the directory `dir` what replace_file left there when it was
// stopped before its rename: the entries is_replacement_leftover names that
// are regular files owned by this process's user (nothing of anyone else's).
// Returns how many were removed. Failures: Io (the directory cannot be
// read, an entry cannot be removed).
Result<std::size_t, Error> remove_replacement_leftovers(int dir, std::optional<std::string_view> target = std::nullopt);

// The names whose replacement leftovers a writer removes: its one target,
// or every name a rule accepts where each run chooses a new one (backups).
using LeftoverTargets = std::function<bool(std::string_view target)>;
// As above, for the leftovers beside every name `targets` accepts.
Result<std::size_t, Error> remove_replacement_leftovers(int dir, const LeftoverTargets& targets);

// Taken by a command before it replaces files in a directory where nothing
// else cleans up after it (a path the operator named): an exclusive lock of
// the directory, held while the returned descriptor is open, under which
// the leftovers of `targets` that an earlier run stopped before its rename
// left there are removed. Every such writer takes it first, so none removes
// a temporary file that another is still writing. The directory is opened
// anew (a lock of its own), by its path or from the descriptor `dir`.
// Failures: Io (the directory cannot be opened, locked or cleaned).
Result<UniqueFd, Error> lock_for_replacement(const std::filesystem::path& directory, const LeftoverTargets& targets);
Result<UniqueFd, Error> lock_for_replacement(int dir, const LeftoverTargets& targets);

// What remove_made_directory found at the name.
enum class MadeDirectory {
  Removed,      // it was the one made, and is gone with its files
  Absent,       // nothing there
  NotTheOne,    // another entry (another directory, a link, a file): left as it is
  NotEmpty,     // made, but its identity was never recorded and it holds files: left
};

// Removes the directory `name` in `parent` that a FreshDirectory made and
// whose record was never saved. With `made` (its identity, recorded once the
// mkdir succeeded), only a directory of that device and inode is touched:
// each regular file in it with no other link is overwritten with zeros and
// synced before it is unlinked (it may hold a key); a file with another link
// is only unlinked, so nothing is written through a name this process did
// not make. Without it (a kill between the mkdir and its record), only an
// empty directory is removed. Failures: Io (an entry cannot be removed, or
// the directory holds something that is no file: a subdirectory).
Result<MadeDirectory, Error> remove_made_directory(int parent, const std::string& name,
                                                   std::optional<DirectoryIdentity> made);

// As replace_file, but an existing entry at `path` of any kind is never
// replaced: Permission "Refusing to replace existing file: <path>" (or
// "... existing private key file: <path>" for Secret).
Result<void, Error> create_new_file(const std::filesystem::path& path, ByteView data, FileMode mode);

// The failure of writing the owner-only file at `path`, naming it: an I/O
// failure becomes Permission "Failed to create sensitive file <path>:
// <reason>" (the writers above leave no file behind, so it was not created);
// a refusal, which names the path already, is returned as it is.
Error sensitive_file_error(const std::filesystem::path& path, Error error);

// Gives the regular file at `path` one more name in its directory, the next
// of the kept names of `base` (a plain name): `base`, then "<base>.2",
// "<base>.3", and so on. The name taken is one above the highest present,
// so the higher, the newer, and it is linked only where nothing stands: a
// kept file never replaces another. When one of them already is a link of
// that very file (a run stopped after keeping it), that name is returned and
// nothing changes, so a rerun never gives one file two kept names. `path`
// stays as it is throughout, so an interruption leaves it in place. The
// caller holds lock_for_replacement on the directory. Returns the name.
// Failures: Io, Permission (no regular file at `path`, a base that is no
// plain name, or a kept name numbered so high that none is left above it).
Result<std::string, Error> keep_under_next_name(const std::filesystem::path& path, std::string_view base);

}  // namespace grelk::common
