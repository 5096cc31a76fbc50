#pragma once
// Files linked into the state directory from elsewhere: a regular file
// with more hard links than a walk of the state directory finds inside it.
// Its other names lie outside, so it is not the state directory's to hand
// over or narrow: `security harden` leaves its owner and mode as they are
// and names it, and `security audit` reports it. A file whose every link is
// inside (state.json and state.json.bak, one file after a save that failed
// once it had kept its backup) is the state directory's like any other.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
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

  // What the security commands print for the file `st` at `path`.
  std::string described(const std::filesystem::path& path, const struct stat& st) const;

 private:
  nlink_t inside(const struct stat& st) const;
  void walk(const StateDirectory& dir, int depth, int max_depth);

  std::map<std::pair<dev_t, ino_t>, nlink_t> counted_;
  std::vector<Found> met_;  // the regular files with more than one link, in walk order
};

}  // namespace grelk::common
