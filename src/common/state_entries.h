#pragma once
// May the shell use this entry below its state directory?
//
// Every entry the shell opens below the state directory (state.json,
// state.lock, audit.log, certs and certs/<serial> with its files, crls and
// crls/<id> with its files, backups, the CA directories and their files,
// whatever a backup reads or a restore moves into) is used only when
// someone trusted owns it: the user running the shell (real or effective),
// root, or the owner of the state directory itself, to whom `security
// harden` run as root hands the whole directory, and in which root must
// still work afterwards. A directory that others can write into (an
// operator's mistake) would otherwise let another local user plant a link
// or a directory that receives a backup, a key or an audit entry, or hand
// the shell a state or a file of their own.
//
// This is the one place that applies the rule. Entries are reached one
// component at a time from the state directory: each is opened relative to
// its parent's open descriptor without following a link, and what was
// opened is checked (one fstat), so a path is never walked again from the
// top. A symbolic link is followed only when the link itself has a trusted
// owner, and in one of two ways. A link whose target, taken lexically from
// the link's directory, stays below the state directory (relative, and no
// ".." past the top) leads to entries of it: they are walked name by name
// from the top, each reached by the rule in its turn. One whose target
// leaves it is the operator's way to another disk: opened as the kernel
// resolves it, and what it leads to must have a trusted owner, but only
// when the user running the shell owns the state directory.
//
// The directory's owner is trusted so that root can work for it, not so
// that it can lead root elsewhere: the owner can rename or move every entry
// in its directories, root's own links included, so when the shell runs as
// another user every link that leaves is refused, whoever made it. Nor may
// a hard link carry the rule's trust: there, a regular file with more than
// one link that the directory's owner does not own can only have been
// linked in from elsewhere, and is never written nor copied out (a backup).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"
#include "common/new_entries.h"
#include "common/state_layout.h"
#include "core/result.h"

namespace grelk::common {

// The owners the rule trusts in one state directory; the one place that
// decides it. (Whether recovery may remove an entry is a narrower rule:
// made_by_this_user in safe_files.) It also carries whom the entries the
// shell creates there are given to (new_entries.h).
class TrustedOwners {
 public:
  explicit TrustedOwners(uid_t directory_owner, NewEntryOwner new_entries = {})
      : directory_owner_(directory_owner), new_entries_(new_entries) {}
  bool trust(uid_t uid) const;
  const NewEntryOwner& new_entries() const { return new_entries_; }
  uid_t directory_owner() const { return directory_owner_; }
  // The user running the shell owns the state directory: only then does a
  // link below it lead outside.
  bool runner_owns_directory() const;
  // A regular file that can only have been linked in from elsewhere: more
  // than one link, not the directory's owner's, while the shell runs as
  // another user than that owner.
  bool linked_in(const struct stat& st) const;

 private:
  uid_t directory_owner_;
  NewEntryOwner new_entries_;
};

// An entry opened by the rule, with the metadata of what was opened.
struct OpenedEntry {
  UniqueFd fd;
  struct stat st;
  bool through_link;  // a trusted link was followed to reach it
  // The rule's refusal of a file linked in (TrustedOwners::linked_in), for
  // a caller that copies it out; opened to be written it is refused.
  std::optional<Error> linked_in = std::nullopt;
};

// What a caller means to do with an entry it examines before using it.
enum class EntryUse { Read, Write };

// The state directory, or a directory below it reached by the rule, open.
class StateDirectory {
 public:
  // The state directory itself, at the path the operator gave (links on
  // the way to it are the operator's). Failures: Io.
  static Result<StateDirectory, Error> open(const std::filesystem::path& state_dir);

  StateDirectory(StateDirectory&&) noexcept = default;
  StateDirectory& operator=(StateDirectory&&) noexcept = default;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Opens the entry `name` (one plain name) with `flags` (O_CLOEXEC added)
  // and `mode`. A link is followed only when its owner is trusted, out of
  // the state directory only for the directory's owner, and never with
  // O_NOFOLLOW or O_EXCL; what was opened must have a trusted owner, and
  // not be linked in when it is to be written. O_TRUNC is applied only
  // once that is known, and a FIFO is opened without waiting for its other
  // end.
  // Failures: Permission naming the entry and its owner ("Refusing to use
  // <path>: ..."), or a name that is no single entry; Io with the open's
  // error (ENOENT when there is nothing to open).
  Result<OpenedEntry, Error> open_entry(std::string_view name, int flags, mode_t mode = 0) const;
  Result<UniqueFd, Error> open(std::string_view name, int flags, mode_t mode = 0) const;

  // The directory `name` opened as above.
  Result<StateDirectory, Error> enter(std::string_view name) const;
  // The directory that open_entry opened for `name` here.
  StateDirectory entered(std::string_view name, OpenedEntry opened) const {
    return child(name, std::move(opened.fd));
  }
  // The directory `name` made when missing (0755 less the umask), then
  // entered: one that someone else made meanwhile is refused. One made here
  // is given as new_entry_owner() says.
  Result<StateDirectory, Error> make(std::string_view name) const;

  // Creates the file `name` here, new: O_CREAT and O_EXCL added to `flags`
  // (never an existing entry, never through a link), opened as open_entry
  // does, then given as new_entry_owner() says; one that cannot be given is
  // removed again. Failures: as open_entry (EEXIST when the name is taken,
  // someone else's entry named as theirs); Permission (the give).
  Result<UniqueFd, Error> create(std::string_view name, int flags, mode_t mode) const;
  // The file `name` opened as open does with `flags`, or created as create
  // does when there is none. Through a trusted link that leads nowhere yet,
  // what the link names is created by following it: below the state
  // directory as create does, elsewhere kept as made. Failures: as create;
  // Io(EEXIST) when the name keeps changing between the open and the create.
  Result<UniqueFd, Error> open_or_create(std::string_view name, int flags, mode_t mode) const;

  // Whom the files and directories made below the state directory are given to.
  const NewEntryOwner& new_entry_owner() const { return owners_.new_entries(); }

  // The entry's own metadata (a link not followed) when it may be used;
  // nothing when there is none. A trusted link that leads nowhere yet
  // passes; a file to be written may not be linked in. Failures: as
  // open_entry.
  Result<std::optional<struct stat>, Error> examine(std::string_view name, EntryUse use = EntryUse::Read) const;

  // The names in the directory, "." and ".." left out. Failures: Io.
  Result<std::vector<std::string>, Error> names() const;

 private:
  // The rule's one refusal, of the entry `name` here: "it is", "it is a
  // symbolic link" or "it leads to a file" owned by `uid`.
  Error refused(std::string_view name, std::string_view what, uid_t uid) const;
  // Its refusals of a link that leads outside where the shell does not run
  // as the directory's owner, and of a file linked in.
  Error leads_outside(std::string_view name, uid_t uid) const;
  Error linked_in(std::string_view name, const struct stat& st) const;

  // The state directory itself: every directory below it reaches it again
  // for a link whose target climbs with "..".
  struct Top {
    UniqueFd fd;
    std::filesystem::path path;
  };
  StateDirectory(UniqueFd fd, std::filesystem::path path, TrustedOwners owners, std::shared_ptr<const Top> top,
                 std::vector<std::string> below)
      : fd_(std::move(fd)), path_(std::move(path)), owners_(owners), top_(std::move(top)), below_(std::move(below)) {}
  // The directory `fd`, reached as `name` here.
  StateDirectory child(std::string_view name, UniqueFd fd) const;
  // `links`: how many links were followed on the way here.
  Result<OpenedEntry, Error> open_entry(std::string_view name, int flags, mode_t mode, int links) const;
  Result<OpenedEntry, Error> follow_link(std::string_view name, int flags, mode_t mode, int links) const;
  // The names below the state directory that `target`, a link's text here,
  // leads to: the top itself when empty; nothing when it leaves the top.
  std::optional<std::vector<std::string>> inside_names(const std::string& target) const;
  // Opens what the names below the top lead to, each reached by the rule.
  Result<OpenedEntry, Error> open_below_top(const std::vector<std::string>& names, int flags, mode_t mode,
                                            int links) const;
  Result<OpenedEntry, Error> create_entry(std::string_view name, int flags, mode_t mode, int links) const;
  Result<OpenedEntry, Error> open_or_create_entry(std::string_view name, int flags, mode_t mode, int links) const;

  UniqueFd fd_;
  std::filesystem::path path_;
  TrustedOwners owners_;
  std::shared_ptr<const Top> top_;
  std::vector<std::string> below_;  // the names from the top to here
};

// The names in the open directory `dir`, "." and ".." left out, in the
// order the directory yields them. Failures: Io.
Result<std::vector<std::string>, Error> names_in(int dir);

// The directory that `components` name below the state directory, entered
// one at a time by the rule. Failures: as StateDirectory::enter.
Result<StateDirectory, Error> enter_state_path(const std::filesystem::path& state_dir,
                                               const std::vector<std::string>& components);

// Shorthands from the state directory's path, each opening it first:

// Nothing when the entry `name` of `state_dir` may be used, or when there is
// none. Failures: as StateDirectory::examine.
Result<void, Error> check_state_entry(const std::filesystem::path& state_dir, std::string_view name,
                                      EntryUse use = EntryUse::Read);

// StateDirectory::open of the entry `name` of `state_dir`.
Result<UniqueFd, Error> open_state_entry(const std::filesystem::path& state_dir, std::string_view name, int flags,
                                         mode_t mode = 0);

// open(2) with `flags` of the entry that `components` name below the state
// directory, every directory on the way entered by the rule. Failures: as
// StateDirectory::open; Permission for an empty list.
Result<UniqueFd, Error> open_state_path(const std::filesystem::path& state_dir,
                                        const std::vector<std::string>& components, int flags);

// StateDirectory::make of the directory `name` in `state_dir`.
Result<void, Error> make_state_directory(const std::filesystem::path& state_dir, std::string_view name);

// The entries below the state directory that lead to the directory `path`
// ("." and ".." resolved by name) when it is the state directory or lies
// below it, however it is spelled: relative, or through the operator's own
// link to the state directory. Nothing when it lies elsewhere, or when the
// state directory cannot be looked at. The way to the state directory is
// the operator's path; what follows it is to be reached by the rule.
std::optional<std::vector<std::string>> entries_below(const std::filesystem::path& state_dir,
                                                      const std::filesystem::path& path);

}  // namespace grelk::common
