/*
 * Counts the names of multiply linked regular files met below the state directory, and answers at
 * the moment of a change whether harden may touch a file. count walks the directory tree once,
 * keyed by device and inode, while recording each such name in walk order. linked_from_outside,
 * found_outside and described compare a file's link count with that tally. must_leave reads the
 * file's descriptor anew rather than trusting the walk.
 */
#include "common/inside_links.h"

#include <fcntl.h>

#include "common/error.h"
#include "common/state_layout.h"

namespace grelk::common {

InsideLinks InsideLinks::count(const StateDirectory& root, int max_depth) {
  InsideLinks links;
  // The root is level 1, so a max_depth of 1 lists only the root's own entries.
  links.walk(root, 1, max_depth);
  return links;
}

void InsideLinks::walk(const StateDirectory& dir, int depth, int max_depth) {
  auto names = dir.names();
  // A directory whose names cannot be read is skipped without error; its files count as outside.
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st {};
    // An entry that vanished or cannot be read is skipped. Without following links, a symbolic
    // link is neither regular file nor directory and is never counted or entered.
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // Each name met adds one, so a file with three links reached by two names counts 2.
      ++counted_[{st.st_dev, st.st_ino}];
      met_.push_back({dir.path() / name, st});
    } else if (S_ISDIR(st.st_mode) && depth < max_depth) {
      // O_NOFOLLOW: a link swapped in since is not walked through.
      auto opened = dir.open_entry(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!opened) continue;
      walk(dir.entered(name, std::move(*opened)), depth + 1, max_depth);
    }
  }
}

nlink_t InsideLinks::inside(const struct stat& st) const {
  const auto found = counted_.find({st.st_dev, st.st_ino});
  // A file the walk never met counts zero names inside.
  return found == counted_.end() ? 0 : found->second;
}

bool InsideLinks::linked_from_outside(const struct stat& st) const {
  // A file with one link has it where it was found.
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_nlink > inside(st);
}

std::vector<InsideLinks::Found> InsideLinks::found_outside() const {
  std::vector<Found> outside;
  for (const Found& found : met_) {
    // The stat data is the walk's own, not re-read here.
    if (linked_from_outside(found.st)) outside.push_back(found);
  }
  return outside;
}

namespace {

// True when `name` in the directory `top` is the file `st`, itself.
bool names_file(int top, const char* name, const struct stat& st) {
  struct stat at {};
  // Matching device and inode tells whether the name is this very file, not merely a file with the
  // same contents.
  return ::fstatat(top, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(at.st_mode) && at.st_dev == st.st_dev &&
         at.st_ino == st.st_ino;
}

}  // namespace

std::optional<std::string> InsideLinks::must_leave(int top, int fd, const std::filesystem::path& path) const {
  struct stat st {};
  // A descriptor that cannot be looked at yields a message, so the file is left alone rather than
  // changed.
  if (::fstat(fd, &st) != 0) return path.string() + " cannot be looked at: " + IoError::last().message();
  if (!S_ISREG(st.st_mode) || st.st_nlink == 1) return std::nullopt;
  // Two links, both of them these two names: nothing else can be reached.
  if (st.st_nlink == 2 && names_file(top, kStateFileEntry, st) && names_file(top, kStateBackupEntry, st)) {
    return std::nullopt;
  }
  return described(path, st);
}

std::string InsideLinks::described(const std::filesystem::path& path, const struct stat& st) const {
  const std::string links = std::to_string(st.st_nlink) + " links";
  const std::string met = std::to_string(inside(st));
  // Two wordings: with 2 links and 1 met it reads "is linked in from outside the state directory
  // (2 links, 1 inside it)"; with 2 links and 2 met it reads "has 2 links (2 met inside the state
  // directory)".
  if (linked_from_outside(st)) {
    return path.string() + " is linked in from outside the state directory (" + links + ", " + met +
           " inside it): its owner and mode are left as they are";
  }
  return path.string() + " has " + links + " (" + met +
         " met inside the state directory): its owner and mode are left as they are";
}

}  // namespace grelk::common
