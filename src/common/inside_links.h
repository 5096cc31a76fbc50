#pragma once
// Files with more than one hard link below the state directory. Their
// other names may lie outside, where the state directory's owner has no
// say, so `security harden` hands over or narrows a regular file only when
// it has one link, read on the descriptor it is about to change at that
// moment (or when it is state.json and state.json.bak linked to each
// other, one file after a save that failed once it had kept its backup,
// both names checked then): a walk's count can be fooled by a name moved
// from a directory the walk has passed into one it has not reached. Every
// other such file keeps its owner and mode, is named and fails harden.
//
// The walk's count still words what is said: a file with more links than
// it met inside is one linked in from outside, which `security audit`
// reports too.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/state_entries.h"

namespace grelk::common {

class InsideLinks {
 public:
  // A file linked in from elsewhere, at one of its names inside.
  struct Found {
    std::filesystem::path path;
    struct stat st;
  };

  // Walks `root` down to `max_depth` levels, never through a link nor into
  // a directory the owner rule refuses, and counts the names of each
  // regular file that has more than one. What is not walked counts as
  // elsewhere.
  static InsideLinks count(const StateDirectory& root, int max_depth);

  // True for the regular file `st` (reached by no symbolic link) when it
  // has more links than the walk found inside; a file it did not meet
  // counts none there, so one linked in since is told too.
  bool linked_from_outside(const struct stat& st) const;

  // Every name of such files the walk met, in the order it met them.
  std::vector<Found> found_outside() const;

  // Nothing when harden may change the owner or mode of the file open as
  // `fd` (any descriptor, O_PATH too) at `path`, below the state directory
  // open as `top`: it is no regular file, has one link, or is the
  // state.json/state.json.bak pair; else what harden says as it leaves it.
  // Read from the descriptor and the two names now, right before the change.
  std::optional<std::string> must_leave(int top, int fd, const std::filesystem::path& path) const;

  // What the security commands print for the file `st` at `path`, left as
  // it is.
  std::string described(const std::filesystem::path& path, const struct stat& st) const;

 private:
  nlink_t inside(const struct stat& st) const;
  void walk(const StateDirectory& dir, int depth, int max_depth);

  std::map<std::pair<dev_t, ino_t>, nlink_t> counted_;
  std::vector<Found> met_;  // the regular files with more than one link, in walk order
};

}  // namespace grelk::common
