// Backup restore. What a maintainer must keep true here:
//
// - One pass over the data archive checks each member and writes it into
//   the staging directory ("restore.staging", 0700, inside the target) as
//   it is inflated. A refusal at any point drops the staging directory: the
//   target ends as it was (made again only if the restore made it). Nothing
//   live is touched until every member has passed every check, the whole
//   archive's checks too, and all of it is staged and on disk.
// - Then the marker ("restore.pending") is written inside the staging
//   directory and renamed into place, and put on disk: from there on the
//   restore is finished by whoever comes next (finish_restore at start-up),
//   moving what is staged over the live entries one by one, state.json
//   last. What moved has left the staging directory, so moving again after
//   a kill moves the rest.
// - Every check is made on the components the file system is given: a
//   member name is split once (member_path_components: no NUL, no "..",
//   not absolute) and each component is made or entered on its own,
//   relative to its parent's open descriptor, by the state directory's
//   owner rule (state_entries.h): in the live directory at every depth, as
//   it is checked and again as it is moved into.
// - Memory: the backup file, its decrypted copy, the data archive, the
//   manifest and state.json are held whole (the checks read them whole);
//   every other content goes piece by piece from the inflater to a writer,
//   its checksum taken on the way, at most 16 MiB of it waiting. The names
//   and checksums of the members are kept for the checks that span the
//   archive and the manifest, which come once the pass has ended.
// - Threads, each started explicitly and each paying for itself in the
//   restore benchmark: the inflater of the data archive (as gzip feeding
//   tar through a pipe), and up to four writers of the staged files, each
//   owning the directories its path hash gives it. Where a thread cannot
//   be started, its work is done on this one. Every thread has ended, and
//   what it was given is wiped, before the restore returns. The manifest
//   is read on this thread before the pass: its reader takes the parser's
//   events as they come, and a thread of its own, paired against none,
//   gained nothing (0.99x the time at 10,000 certificates, 1.15x with a
//   manifest of a million entries).
// - Running out of memory anywhere ends the restore with an error that says
//   so, never blaming the backup; nothing here frees by allocating.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/archive_reader.h"
#include "common/backup.h"
#include "common/encryption.h"
#include "common/file_io.h"
#include "common/member_path.h"
#include "common/new_entries.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "common/state_names.h"
#include "core/algo/digests.h"
#include "core/durable_files.h"
#include "core/encoding/hex.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/ossl.h"

namespace grelk::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrigin = "grelk_common::backup";

// A backup of a state directory is four levels deep at most
// (certs/<serial>/<file>); far deeper paths only serve to exhaust the stack
// of whatever walks the tree later.
constexpr std::size_t kMaxMemberDepth = 32;

Error out_of_memory() {
  return Error::restore("Out of memory: the restore needs more memory than this process may have; "
                        "the state directory was not changed");
}

// The same once the moves into the state directory began: they are not
// taken back, the shell's recovery finishes them (after the failed command,
// or before the next that changes the state, or at the next start).
Error out_of_memory_while_moving() {
  return Error::restore("Out of memory: the restore ran out of memory after it began moving files into the state "
                        "directory; the shell finishes it before anything else changes the state");
}

// An error of the archive or the disk; running out of memory is told as such.
Error io_error(IoError e) {
  if (e.code() == ENOMEM) return out_of_memory();
  return Error::io(std::move(e));
}

// The operating system's error of the last call, naming the path it was about.
Error io_error_at(const std::string& path) {
  if (errno == ENOMEM) return out_of_memory();
  return Error::io(IoError::other(path + ": " + IoError::last().message()));
}

void step(const RestoreOptions& options) {
  if (options.on_step) options.on_step();
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// `path` when it exists, else the nearest directory above it that does.
fs::path nearest_existing(fs::path path) {
  while (::access(path.c_str(), F_OK) != 0 && errno == ENOENT && path.has_relative_path() && path != ".") {
    path = path.parent_path();
    if (path.empty()) path = ".";
  }
  return path;
}

// The space free for an unprivileged writer on the file system that will
// hold `path`.
std::optional<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(nearest_existing(path).c_str(), &vfs) != 0) return std::nullopt;
  return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
}

// A failure of the state directory's opener, naming the path it was about
// (a refusal names it already).
Error entry_error(Error error, const std::string& path) {
  if (!error.cause()) return error;
  if (error.cause()->code() == ENOMEM) return out_of_memory();
  return Error::io(IoError::other(path + ": " + error.cause()->message()));
}

// Why what stands in the live directory at `path` (its metadata, a link not
// followed) keeps the member `member` from being moved into place, if it
// does: where a directory goes (the member's own, or one on the way to it)
// only a directory on the target's file system (`device`) will do, and
// where a file goes anything but a directory. The owner rule has passed it.
std::optional<Error> in_the_way(const std::string& member, const std::string& path, const struct stat& live,
                                bool directory, dev_t device) {
  auto cannot = [&](const std::string& why) { return Error::restore("Cannot restore " + member + ": " + why); };
  if (!directory) {
    if (S_ISDIR(live.st_mode)) return cannot("a directory is in its place");
    return std::nullopt;
  }
  if (S_ISLNK(live.st_mode)) return cannot(path + " is a link");
  if (!S_ISDIR(live.st_mode)) return cannot(path + " is not a directory");
  if (live.st_dev != device) return cannot(path + " is on another file system");
  return std::nullopt;
}

// Refuses the member when something in the live directory would stop its
// file or directory from being moved into place later: a link or a
// non-directory where a directory must be, a directory where a file goes,
// another file system, or an entry, at any depth, that the state
// directory's owner rule refuses. Only then can a restore, once begun,
// always be finished.
class LiveCheck {
 public:
  LiveCheck(StateDirectory root, dev_t device) : root_(std::move(root)), device_(device) {}

  Result<void, Error> check(const std::vector<std::string>& parts, bool directory) {
    // The directories of the member before stay open, as members of one
    // directory follow each other: each entry costs one look, relative to
    // its parent.
    std::size_t same = 0;
    while (same < open_.size() && same + 1 < parts.size() && open_[same].first == parts[same]) ++same;
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(same), open_.end());
    for (std::size_t i = same; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      const std::string path = joined(parts, i + 1);
      if (!last && missing_.contains(path)) return {};
      const StateDirectory& parent = open_.empty() ? root_ : open_.back().second;
      const auto st = GRELK_TRY(parent.examine(parts[i]));
      if (!st) {
        // Nothing further down exists either; nor will it before the moves.
        if (!last) missing_.insert(path);
        return {};
      }
      if (auto refused = in_the_way(joined(parts, parts.size()), path, *st, !last || directory, device_)) {
        return unexpected(std::move(*refused));
      }
      if (!last) open_.emplace_back(parts[i], GRELK_TRY(parent.enter(parts[i])));
    }
    return {};
  }

 private:
  StateDirectory root_;
  dev_t device_;
  std::vector<std::pair<std::string, StateDirectory>> open_;
  std::set<std::string, std::less<>> missing_;
};

Result<void, Error> sync_file_system(int fd, const std::string& path) {
  if (auto synced = core::sync_file_system(fd); !synced) {
    return unexpected(Error::io(IoError::other(path + ": " + synced.error().message())));
  }
  return {};
}

// The names in the directory, "." and ".." left out, in one order: a move
// interrupted and done again goes the same way.
Result<std::vector<std::string>, Error> sorted_names(int dir_fd, const std::string& path) {
  auto names = names_in(dir_fd);
  if (!names) {
    if (names.error().cause()) errno = names.error().cause()->code();
    return unexpected(io_error_at(path));
  }
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

Result<UniqueFd, Error> open_directory_at(int parent, const std::string& name, const std::string& path) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return unexpected(io_error_at(path));
  return fd;
}

std::string child_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Moves what the staging directory holds over the live entries: a file
// replaces the live one, a directory moves whole where there is none and is
// entered where there is one. What moved has left the staging directory, so
// doing it again after an interruption moves the rest.
Result<void, Error> move_entry(int staged, const StateDirectory& live, const std::string& name,
                               const std::string& path, std::size_t depth, const RestoreOptions& options);

Result<void, Error> move_tree(int staged, const StateDirectory& live, const std::string& prefix, std::size_t depth,
                              const RestoreOptions& options) {
  if (depth > kMaxMemberDepth) return unexpected(Error::restore("Cannot restore " + prefix + ": nested too deeply"));
  const auto names = GRELK_TRY(sorted_names(staged, prefix.empty() ? "." : prefix));
  for (const auto& name : names) {
    if (depth == 0 && (name == kStateFileEntry || name == kRestoreMarkerEntry)) continue;
    GRELK_TRY_VOID(move_entry(staged, live, name, child_path(prefix, name), depth, options));
  }
  return {};
}

Result<void, Error> move_entry(int staged, const StateDirectory& live, const std::string& name,
                               const std::string& path, std::size_t depth, const RestoreOptions& options) {
  struct stat from {};
  if (::fstatat(staged, name.c_str(), &from, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(io_error_at(path));
  }
  // Checked when staged; again here, as someone else may have planted it since.
  auto to = live.examine(name);
  if (!to) return unexpected(entry_error(std::move(to).error(), path));
  if (*to) {
    const bool directory = S_ISDIR(from.st_mode);
    if (auto refused = in_the_way(path, path, **to, directory, from.st_dev)) return unexpected(std::move(*refused));
    if (directory) {
      UniqueFd staged_dir = GRELK_TRY(open_directory_at(staged, name, path));
      const StateDirectory live_dir = GRELK_TRY(live.enter(name));
      return move_tree(staged_dir.get(), live_dir, path, depth + 1, options);
    }
  }
  if (::renameat(staged, name.c_str(), live.fd(), name.c_str()) != 0) return unexpected(io_error_at(path));
  step(options);
  return {};
}

// Removes the directory tree `name` in `parent` without following links.
Result<void, Error> remove_tree(int parent, const std::string& name, const std::string& path, std::size_t depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return unexpected(io_error_at(path));
  if (depth > kMaxMemberDepth + 1) return unexpected(Error::restore("Cannot remove " + path + ": nested too deeply"));
  UniqueFd dir = GRELK_TRY(open_directory_at(parent, name, path));
  for (const auto& child : GRELK_TRY(sorted_names(dir.get(), path))) {
    GRELK_TRY_VOID(remove_tree(dir.get(), child, path + "/" + child, depth + 1));
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(io_error_at(path));
  return {};
}

// Moves the staged files into place, state.json last, then removes the
// staging directory and, last, the marker: a staging directory without its
// marker is then always one whose restore did not begin. The marker is in
// place and on disk.
Result<void, Error> complete(const fs::path& state_dir, const RestoreOptions& options) {
  const std::string staging_path = (state_dir / kRestoreStagingEntry).string();
  const StateDirectory live = GRELK_TRY(StateDirectory::open(state_dir));
  const int root = live.fd();
  {
    auto staged = live.open(kRestoreStagingEntry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!staged && !(staged.error().cause() && staged.error().cause()->code() == ENOENT)) {
      return unexpected(staged.error());
    }
    if (staged) {
      GRELK_TRY_VOID(move_tree(staged->get(), live, "", 0, options));
      GRELK_TRY_VOID(move_entry(staged->get(), live, kStateFileEntry, kStateFileEntry, 0, options));
      GRELK_TRY_VOID(sync_file_system(root, state_dir.string()));
    }
  }
  GRELK_TRY_VOID(remove_tree(root, kRestoreStagingEntry, staging_path, 0));
  GRELK_TRY_VOID(sync_file_system(root, state_dir.string()));
  step(options);
  if (::unlinkat(root, kRestoreMarkerEntry, 0) != 0 && errno != ENOENT) {
    return unexpected(io_error_at((state_dir / kRestoreMarkerEntry).string()));
  }
  GRELK_TRY_VOID(sync_file_system(root, state_dir.string()));
  step(options);
  return {};
}

// Opens (creating when missing, 0755) the directory `name` inside `parent`.
Result<StateDirectory, Error> enter_directory(const StateDirectory& parent, const std::string& name,
                                              const std::string& path) {
  auto entered = parent.make(name);
  if (!entered) return unexpected(entry_error(std::move(entered).error(), path));
  return std::move(entered).value();
}

// Writes the staged files on a few threads of their own: making tens of
// thousands of small files is mostly the kernel's work on each, which runs
// side by side in separate directories. Each directory is one writer's
// (told by its path), so the pieces of one file, and two files of one
// path, are written in the order they came. The contents wait in wiped
// memory, at most kBudget bytes of them at once. Where no thread can be
// started, the caller's thread writes.
class Writers {
 public:
  struct Piece {
    std::vector<std::string> parts;  // of the file, or of a directory to make
    bool directory = false;
    bool first = true;  // the file is made anew
    bool last = true;   // then given its time and mode and closed
    SecretBytes bytes;
    std::time_t mtime = 0;
    mode_t mode = 0600;
  };

  Writers(const StateDirectory& staging, const RestoreOptions& options) : staging_(staging), options_(options) {
    const std::size_t wanted = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
    queues_.reserve(wanted);
    for (std::size_t n = 0; n < wanted; ++n) {
      // A queue joins the list only with its thread running, and the list
      // has its room already: nothing that throws here can leave a running
      // thread in a queue that is being destroyed.
      // No thread or no memory for another: the writers started so far do.
      std::unique_ptr<Queue> queue(new (std::nothrow) Queue);
      if (!queue) break;
      auto started = core::start_thread([this, &queue = *queue] { run(queue); });
      if (!started) break;
      queue->thread = std::move(*started);
      queues_.push_back(std::move(queue));
    }
    if (queues_.empty()) inline_.emplace();
  }
  // Only for an exception on its way out: the restore ends the writers
  // itself (finish or abandon), so that no file is written from here.
  ~Writers() { abandon(); }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  // Queues a piece for the writer of its directory, waiting while the
  // contents queued are over the budget; fails once a writer has.
  Result<void, Error> write(Piece piece) {
    if (inline_) {
      GRELK_TRY_VOID(perform(*inline_, piece));
      if (piece.last && !piece.directory) step(options_);
      return {};
    }
    const std::size_t size = piece.bytes.size();
    const std::size_t depth = piece.directory ? piece.parts.size() : piece.parts.size() - 1;
    Queue& queue = *queues_[std::hash<std::string>{}(joined(piece.parts, depth)) % queues_.size()];
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + size <= kBudget || error_; });
    if (error_) return unexpected(*error_);
    queued_bytes_ += size;
    queue.pieces.push_back(std::move(piece));
    lock.unlock();
    queue.ready.notify_one();
    return {};
  }

  // Ends the threads once the piece each is writing is written; what is
  // still queued is dropped (wiped).
  void abandon() noexcept {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    stop();
  }

  // Waits until everything queued is written and ends the threads; the
  // first failure of a writer.
  Result<void, Error> finish() {
    stop();
    if (error_) return unexpected(*error_);
    return {};
  }

 private:
  static constexpr std::size_t kMostThreads = 4;
  static constexpr std::size_t kBudget = std::size_t{16} << 20;

  // One writer's directories: those of the piece before stay open, as the
  // files of one directory follow each other; and the file being written.
  struct Place {
    std::vector<std::pair<std::string, StateDirectory>> open_dirs;
    UniqueFd file;
  };
  struct Queue {
    std::deque<Piece> pieces;
    std::condition_variable ready;
    Place place;
    std::thread thread;
  };

  void stop() noexcept {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    for (auto& queue : queues_) {
      queue->ready.notify_all();
      if (queue->thread.joinable()) queue->thread.join();
    }
  }

  void run(Queue& queue) {
    for (;;) {
      std::unique_lock lock(mutex_);
      queue.ready.wait(lock, [&] { return !queue.pieces.empty() || closed_; });
      if (queue.pieces.empty()) return;
      Piece piece = std::move(queue.pieces.front());
      queue.pieces.pop_front();
      const bool skip = error_.has_value() || abandoned_;
      lock.unlock();
      Result<void, Error> done;
      try {
        if (!skip) done = perform(queue.place, piece);
        if (done && !skip && piece.last && !piece.directory) {
          const std::lock_guard steps(steps_);
          step(options_);
        }
      } catch (const std::bad_alloc&) {
        done = unexpected(out_of_memory());
      }
      lock.lock();
      queued_bytes_ -= piece.bytes.size();
      if (!done && !error_) error_.emplace(std::move(done.error()));
      lock.unlock();
      room_.notify_all();
    }
  }

  Result<void, Error> perform(Place& place, const Piece& piece) {
    const std::size_t depth = piece.directory ? piece.parts.size() : piece.parts.size() - 1;
    std::size_t same = 0;
    while (same < place.open_dirs.size() && same < depth && place.open_dirs[same].first == piece.parts[same]) ++same;
    place.open_dirs.erase(place.open_dirs.begin() + static_cast<std::ptrdiff_t>(same), place.open_dirs.end());
    for (std::size_t i = same; i < depth; ++i) {
      const StateDirectory& at = place.open_dirs.empty() ? staging_ : place.open_dirs.back().second;
      place.open_dirs.emplace_back(piece.parts[i], GRELK_TRY(enter_directory(at, piece.parts[i], joined(piece.parts, i + 1))));
    }
    if (piece.directory) return {};
    const int parent = place.open_dirs.empty() ? staging_.fd() : place.open_dirs.back().second.fd();
    const std::string& name = piece.parts.back();
    const std::string path = joined(piece.parts, piece.parts.size());
    if (piece.first) {
      const auto create = [&] {
        return create_new_file_at(parent, name, O_WRONLY, 0600, staging_.new_entry_owner(), staging_.path() / path);
      };
      auto created = create();
      if (!created && created.error().cause() && created.error().cause()->code() == EEXIST) {
        // A later member of the same name replaces the earlier one, as tar does.
        if (::unlinkat(parent, name.c_str(), 0) != 0) return unexpected(io_error_at(path));
        created = create();
      }
      if (!created) return unexpected(entry_error(std::move(created).error(), path));
      place.file = std::move(*created);
    }
    if (auto w = core::write_all(place.file.get(), piece.bytes.view()); !w) {
      if (w.error().code() == ENOMEM) return unexpected(out_of_memory());
      return unexpected(Error::io(IoError::other(path + ": " + w.error().message())));
    }
    if (!piece.last) return {};
    // Time 0 is applied as one second after the epoch.
    const std::time_t mtime = piece.mtime == 0 ? 1 : piece.mtime;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (::futimens(place.file.get(), times) != 0) return unexpected(io_error_at(path));
    if (::fchmod(place.file.get(), piece.mode) != 0) return unexpected(io_error_at(path));
    if (!place.file.close()) return unexpected(io_error_at(path));
    return {};
  }

  const StateDirectory& staging_;
  const RestoreOptions& options_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::optional<Place> inline_;  // the caller's, without threads
  std::mutex mutex_;
  std::condition_variable room_;  // contents written, or a failure
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;     // nothing more will be queued
  bool abandoned_ = false;  // what is queued is not written
  std::optional<Error> error_;
  std::mutex steps_;
};

// The one pass over the data archive: each member is checked, then written
// into the staging directory as it is inflated. What only the whole archive
// and the manifest tell is judged by finish().
class Stager {
 public:
  Stager(const fs::path& target_dir, const StateDirectory& staging, std::optional<LiveCheck> live,
         std::optional<std::uint64_t> available, const RestoreOptions& options)
      : target_(target_dir),
        staging_(staging.fd()),
        live_(std::move(live)),
        available_(available),
        options_(options),
        writers_(staging, options),
        digest_(EVP_MD_CTX_new()) {
    if (!digest_) throw std::bad_alloc();
  }

  Result<void, Error> add(TarGzReader& reader, const TarMember& member) {
    const auto found = member_path_components(member.path);
    if (!found || found->empty()) {
      return unexpected(Error::restore("Path traversal detected in backup archive: " + member.path));
    }
    const std::vector<std::string>& parts = *found;
    if (parts.size() > kMaxMemberDepth) {
      return unexpected(Error::restore("Path nested too deeply in backup archive: " + member.path));
    }
    if (member.type != TarMember::Type::File && member.type != TarMember::Type::Directory) {
      return unexpected(Error::restore("Link or special file in backup archive: " + member.path));
    }
    // What the shell keeps at the top of its directory is never restored
    // unless a backup carries it, and then only of its kind.
    const std::string& top = parts.front();
    const TopEntry* known = find_top_entry(top);
    if (known && !known->in_backup) {
      return unexpected(Error::restore("Entry of the running shell in backup archive: " + member.path));
    }
    const bool directory = member.type == TarMember::Type::Directory;
    for (std::size_t i = 1; i <= parts.size(); ++i) {
      const bool as_directory = i < parts.size() || directory;
      auto [it, fresh] = paths_.emplace(joined(parts, i), Path{as_directory, kNone});
      if (!fresh && it->second.directory != as_directory) {
        return unexpected(Error::restore("Both a file and a directory in backup archive: " + it->first));
      }
      // A later member of a file's path replaces the earlier one, as tar does.
      if (i == parts.size() && !directory) {
        if (it->second.file != kNone) files_[it->second.file].superseded = true;
        it->second.file = files_.size();
      }
    }
    const bool top_directory = directory || parts.size() > 1;
    if (known && known->kind == EntryKind::File && top_directory) {
      return unexpected(Error::restore("Directory in place of a file of the shell in backup archive: " + member.path));
    }
    if (!top_directory && keeps_directory(top)) {
      return unexpected(Error::restore("File in place of a directory of the shell in backup archive: " + member.path));
    }
    if (live_) GRELK_TRY_VOID(live_->check(parts, directory));
    if (directory) {
      Writers::Piece made;
      made.parts = parts;
      made.directory = true;
      return writers_.write(std::move(made));
    }
    needed_ = member.size > kNoSize - needed_ ? kNoSize : needed_ + member.size;
    if (available_ && needed_ > *available_) {
      return unexpected(Error::restore("Not enough space in " + target_.string() + " to restore the backup: " +
                                       std::to_string(needed_) + " bytes needed, " + std::to_string(*available_) +
                                       " available"));
    }
    if (parts.size() == 2 && is_ca_file(parts[1])) ca_directories_.insert(top);
    return stage_file(parts, member, reader);
  }

  // With the whole archive staged and the manifest read: a file where the
  // backup's state.json has a CA's directory is refused; each file's
  // checksum is compared with the manifest's (a mismatch is a WARN), set-id
  // bits are cleared with a WARN, and each file gets the mode the manifest
  // records and its place calls for, where that is not the one it was given.
  // A staging that failed: the writers end now, what is queued is dropped.
  void abandon() { writers_.abandon(); }

  Result<void, Error> finish(const BackupManifest& manifest) {
    GRELK_TRY_VOID(writers_.finish());
    for (const auto& id : state_ca_ids_) {
      const auto it = paths_.find(id);
      if (it != paths_.end() && !it->second.directory && is_ca_directory(id)) {
        return unexpected(Error::restore("File in place of a directory of the shell in backup archive: " + id));
      }
    }
    for (const File& file : files_) {
      const std::string key = to_utf8_lossy(file.path);
      const auto listed = manifest.files.find(key);
      const std::string checksum = hex::encode(file.digest);
      if (listed != manifest.files.end() && checksum != listed->second.checksum) {
        log::warn(kOrigin, "File checksum mismatch for " + file.path + ": expected " + listed->second.checksum +
                               ", got " + checksum);
      }
      const std::uint32_t recorded =
          listed != manifest.files.end() && listed->second.mode ? *listed->second.mode : file.header_mode;
      if (((file.header_mode | recorded) & (S_ISUID | S_ISGID)) != 0) {
        log::warn(kOrigin, "Set-user-id or set-group-id bit cleared from " + file.path);
      }
      const auto parts = member_path_components(file.path).value();
      const mode_t mode = restored_file_mode(parts, recorded);
      if (!file.superseded && mode != file.given &&
          ::fchmodat(staging_, joined(parts, parts.size()).c_str(), mode, 0) != 0) {
        return unexpected(io_error_at(file.path));
      }
    }
    return {};
  }

 private:
  static constexpr std::uint64_t kNoSize = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // A CA's directory, the backup's state.json being the one that goes with it.
  bool is_ca_directory(const std::string& top) const {
    return common::is_ca_directory(top, state_ca_ids_.contains(top), ca_directories_.contains(top));
  }

  // Where the shell keeps a directory at the top: its own, or a CA's.
  bool keeps_directory(const std::string& top) const {
    const TopEntry* known = find_top_entry(top);
    return (known && known->kind == EntryKind::Directory) || is_ca_directory(top);
  }

  // The permission bits a restored file gets: never writable by others; the
  // shell's own files never by the group either, and its keys and state
  // owner-only, whatever the backup recorded.
  mode_t restored_file_mode(const std::vector<std::string>& parts, std::uint32_t recorded) const {
    mode_t mode = recorded & 0777 & ~mode_t{S_IWOTH};
    const std::string& top = parts.front();
    const TopEntry* known = find_top_entry(top);
    const bool own = (known && known->role == EntryRole::Shell) || is_ca_directory(top);
    if (own) mode &= ~mode_t{S_IWGRP};
    const bool secret = (parts.size() == 1 && known && known->holds_keys) ||
                        (parts.size() == 2 && is_ca_directory(top) && parts[1] == kCaKeyFile) ||
                        (parts.size() == 3 && top == kCertsEntry && parts[2] == "cert.key");
    return secret ? 0600 : mode;
  }

  // The backup's state.json is read whole, as its bytes arrive, and judged
  // by the caller in place, padded as its reader needs (the room for it
  // reserved as it is read), before it is written; what it names as CAs
  // are CA directories.
  Result<SecretBytes, Error> checked_state_file(TarGzReader& reader, const TarMember& member) {
    auto read = reader.read_data(kStateFilePadding);
    if (!read) return unexpected(io_error(std::move(read).error()));
    SecretBytes whole = std::move(*read);
    const std::size_t size = whole.size();
    whole.resize(size + kStateFilePadding);
    if (options_.check_state_file) {
      auto reading = options_.check_state_file(ByteView(whole.data(), size));
      if (!reading) {
        if (reading.error().out_of_memory) return unexpected(out_of_memory());
        return unexpected(Error::restore("Invalid " + member.path + " in backup archive: " + reading.error().reason));
      }
      state_ca_ids_.clear();
      for (auto& id : *reading) {
        if (is_entry_name(id)) state_ca_ids_.insert(std::move(id));
      }
    }
    whole.resize(size);
    return whole;
  }

  // Hands the content to the writers piece by piece (the file is 0600
  // until given its mode), taking its checksum on the way.
  Result<void, Error> stage_file(const std::vector<std::string>& parts, const TarMember& member,
                                 TarGzReader& reader) {
    const bool state_file = parts.size() == 1 && parts.front() == kStateFileEntry;
    SecretBytes whole;
    if (state_file) whole = GRELK_TRY(checked_state_file(reader, member));
    File& file = files_.emplace_back(File{member.path, {}, member.mode, restored_file_mode(parts, member.mode), false});
    if (EVP_DigestInit_ex(digest_.get(), core::sha256(), nullptr) != 1) return unexpected(out_of_memory());
    std::uint64_t done = 0;
    for (bool first = true;; first = false) {
      SecretBytes bytes;
      if (state_file) {
        bytes = std::move(whole);
      } else {
        auto read = reader.read_piece();
        if (!read) return unexpected(io_error(std::move(read).error()));
        bytes = SecretBytes(*read);
      }
      if (EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size()) != 1) return unexpected(out_of_memory());
      done += bytes.size();
      const bool last = done == member.size;
      GRELK_TRY_VOID(writers_.write({parts, false, first, last, std::move(bytes), member.mtime, file.given}));
      if (last) break;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_.get(), file.digest.data(), &length) != 1) return unexpected(out_of_memory());
    return {};
  }

  // What the archive names at a path: a directory, or a file and the
  // last of its members.
  struct Path {
    bool directory;
    std::size_t file;
  };
  struct File {
    std::string path;
    core::Sha256Digest digest;
    std::uint32_t header_mode;
    mode_t given;     // the mode it was staged with
    bool superseded;  // a later member of its path replaced it
  };

  const fs::path& target_;
  const int staging_;
  std::optional<LiveCheck> live_;
  std::optional<std::uint64_t> available_;
  const RestoreOptions& options_;
  std::uint64_t needed_ = 0;
  // A member may not turn into a file what another makes a directory, or
  // the reverse.
  std::unordered_map<std::string, Path> paths_;
  std::vector<File> files_;
  std::set<std::string, std::less<>> ca_directories_;  // holding ca.crt or ca.key
  std::set<std::string, std::less<>> state_ca_ids_;    // the CAs of the backup's state.json
  Writers writers_;
  ossl::MdCtx digest_;
};

// Places the marker that names the staging directory (written inside it,
// then renamed into place: whole or not at all) and puts it on disk.
Result<void, Error> place_marker(const StateDirectory& root, int staging, const RestoreOptions& options) {
  const fs::path& target_dir = root.path();
  const std::string marker_path = (target_dir / kRestoreStagingEntry / kRestoreMarkerEntry).string();
  auto created = create_new_file_at(staging, kRestoreMarkerEntry, O_WRONLY, 0600, root.new_entry_owner(), marker_path);
  if (!created) return unexpected(entry_error(std::move(created).error(), marker_path));
  UniqueFd marker = std::move(*created);
  const std::string text = std::string(kRestoreStagingEntry) + "\n";
  if (auto w = core::write_all(marker.get(), text); !w) {
    return unexpected(Error::io(IoError::other(marker_path + ": " + w.error().message())));
  }
  if (!marker.close()) return unexpected(io_error_at(marker_path));
  if (::renameat(staging, kRestoreMarkerEntry, root.fd(), kRestoreMarkerEntry) != 0) {
    return unexpected(io_error_at((target_dir / kRestoreMarkerEntry).string()));
  }
  if (auto synced = sync_file_system(root.fd(), target_dir.string()); !synced) {
    // The marker may not be on disk: the restore did not begin.
    (void)::unlinkat(root.fd(), kRestoreMarkerEntry, 0);
    return unexpected(synced.error());
  }
  step(options);
  return {};
}

bool entry_exists(const fs::path& state_dir, const char* name) {
  struct stat st {};
  return ::lstat((state_dir / name).c_str(), &st) == 0;
}

}  // namespace

bool restore_pending(const fs::path& state_dir) { return entry_exists(state_dir, kRestoreMarkerEntry); }

Result<void, Error> finish_restore(const fs::path& state_dir, const RestoreOptions& options) {
  if (restore_pending(state_dir)) {
    auto marker = open_state_entry(state_dir, kRestoreMarkerEntry, O_RDONLY | O_NOFOLLOW);
    if (!marker) return unexpected(marker.error());
    auto text = read_secret_fd(marker->get());
    if (!text) return unexpected(Error::io(IoError::other(kRestoreMarkerEntry + std::string(": ") +
                                                          text.error().message())));
    const std::string expected = std::string(kRestoreStagingEntry) + "\n";
    if (as_text(text->view()) != expected) {
      return unexpected(Error::restore("Cannot finish the restore: " + (state_dir / kRestoreMarkerEntry).string() +
                                       " does not name " + kRestoreStagingEntry));
    }
    if (entry_exists(state_dir, kRestoreStagingEntry)) {
      log::info(kOrigin, "Finishing the interrupted restore into " + state_dir.string());
    } else {
      log::info(kOrigin, "Removing the marker of the interrupted restore into " + state_dir.string() +
                             ": its staging directory is gone, every file moved into place");
    }
    return complete(state_dir, options);
  }
  if (entry_exists(state_dir, kRestoreStagingEntry)) {
    // A restore stopped before its marker: the live files are untouched and
    // what it staged is dropped.
    if (auto owned = check_state_entry(state_dir, kRestoreStagingEntry); !owned) return unexpected(owned.error());
    UniqueFd root(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return unexpected(io_error_at(state_dir.string()));
    GRELK_TRY_VOID(remove_tree(root.get(), kRestoreStagingEntry, (state_dir / kRestoreStagingEntry).string(), 0));
    log::info(kOrigin, "Removed the staging directory of a restore that did not begin in " + state_dir.string());
  }
  return {};
}

namespace {

// The backup's manifest (the last; an earlier one must still read) and
// data archive, found in the outer archive.
struct Unpacked {
  SecretBytes manifest;
  SecretBytes data_archive;
};

Result<Unpacked, Error> outer_members(ByteView backup) {
  std::optional<SecretBytes> manifest;
  std::optional<SecretBytes> data_archive;
  // A fault found later is told after the manifest's own, as the backup
  // shows them.
  auto manifest_error_or = [&](Error later) {
    if (!manifest) return later;
    auto read = manifest_from_json(as_text(manifest->view()));
    return read ? later : read.error();
  };
  auto outer = TarGzReader::open(backup);
  if (!outer) return unexpected(io_error(std::move(outer).error()));
  TarMember member;
  for (;;) {
    auto more = outer->next(member);
    if (!more) return unexpected(manifest_error_or(io_error(std::move(more).error())));
    if (!*more) break;
    const std::string name = to_utf8_lossy(member.path);
    if (name != "manifest.json" && name != "data.tar.gz") continue;
    auto content = outer->read_data();
    if (!content) return unexpected(manifest_error_or(io_error(std::move(content).error())));
    if (name == "manifest.json") {
      if (manifest) GRELK_TRY_VOID(manifest_from_json(as_text(manifest->view())));
      manifest = std::move(*content);
    } else {
      data_archive = std::move(*content);
    }
  }
  if (!manifest) return unexpected(Error::restore("Manifest not found in backup"));
  if (!data_archive) return unexpected(manifest_error_or(Error::restore("Data archive not found in backup")));
  return Unpacked{std::move(*manifest), std::move(*data_archive)};
}

// The manifest once read, and the data archive's checksum compared with
// it: the faults a backup shows first.
Result<BackupManifest, Error> checked_manifest(Result<BackupManifest, Error>& read, const std::string& actual) {
  BackupManifest manifest = GRELK_TRY(std::move(read));
  if (actual != manifest.checksum) {
    return unexpected(
        Error::integrity("Backup checksum mismatch: expected " + manifest.checksum + ", got " + actual));
  }
  log::info(kOrigin, "Backup integrity verified");
  return manifest;
}

// Checks and writes every member of the data archive into a fresh staging
// directory, then, with the manifest read and every check passed, puts it
// on disk and places the marker.
Result<BackupManifest, Error> stage_all(const fs::path& target_dir, ByteView data_archive,
                                        Result<BackupManifest, Error>& read_manifest,
                                        const std::string& actual, std::optional<LiveCheck> live,
                                        std::optional<std::uint64_t> available, const RestoreOptions& options) {
  // Staged where no one else can read it until it moves into place.
  const StateDirectory root = GRELK_TRY(StateDirectory::open(target_dir));
  const StateDirectory staging = GRELK_TRY(root.make(kRestoreStagingEntry));
  const std::string staging_path = staging.path().string();
  if (::fchmod(staging.fd(), 0700) != 0) return unexpected(io_error_at(staging_path));

  Stager stager(target_dir, staging, std::move(live), available, options);
  auto staged = [&]() -> Result<BackupManifest, Error> {
    auto passed = [&]() -> Result<void, Error> {
      auto reader = TarGzReader::open(data_archive, Inflation::Ahead);
      if (!reader) return unexpected(io_error(std::move(reader).error()));
      TarMember member;
      for (;;) {
        auto more = reader->next(member);
        if (!more) return unexpected(io_error(std::move(more).error()));
        if (!*more) return {};
        GRELK_TRY_VOID(stager.add(*reader, member));
      }
    }();
    BackupManifest manifest = GRELK_TRY(checked_manifest(read_manifest, actual));
    GRELK_TRY_VOID(passed);
    GRELK_TRY_VOID(stager.finish(manifest));
    return manifest;
  }();
  if (!staged) {
    stager.abandon();
    return staged;
  }
  BackupManifest manifest = std::move(staged).value();
  GRELK_TRY_VOID(sync_file_system(staging.fd(), staging_path));
  step(options);
  GRELK_TRY_VOID(place_marker(root, staging.fd(), options));
  return manifest;
}

Result<BackupManifest, Error> checked_restore(const fs::path& backup_path, const fs::path& target_dir,
                                              std::optional<std::string_view> passphrase,
                                              const RestoreOptions& options) {
  log::info(kOrigin, "Restoring backup from " + backup_path.string());
  // A plain backup holds keys as they are, an encrypted one once opened:
  // both stay in wiped memory, as does every member read from them.
  auto file = read_secret_file(backup_path);
  if (!file) {
    if (file.error().code() == ENOMEM) return unexpected(out_of_memory());
    return unexpected(Error::io(IoError::other(backup_path.string() + ": " + file.error().message())));
  }
  SecretBytes data = std::move(*file);
  // The container is told by its magic bytes alone, never by the file name.
  if (is_encrypted_container(data.view())) data = GRELK_TRY(decrypt_data(data.view(), passphrase));
  Unpacked backup = GRELK_TRY(outer_members(data.view()));
  data = SecretBytes();
  // Its text goes once read: the entries hold what the checks need.
  Result<BackupManifest, Error> read_manifest = manifest_from_json(as_text(backup.manifest.view()));
  backup.manifest = SecretBytes();
  const std::string actual = calculate_checksum(backup.data_archive.view());
  if (restore_pending(target_dir)) {
    GRELK_TRY_VOID(checked_manifest(read_manifest, actual));
    return unexpected(Error::restore("An earlier restore into " + target_dir.string() +
                                     " has not finished; start the shell again to finish it"));
  }

  // What stands in the target is judged as it is now; a target that does
  // not exist yet has nothing in the way, and is removed again on a refusal.
  std::optional<LiveCheck> live;
  struct stat root {};
  if (::stat(target_dir.c_str(), &root) == 0) {
    live.emplace(GRELK_TRY(StateDirectory::open(target_dir)), root.st_dev);
  } else if (errno != ENOENT) {
    return unexpected(io_error_at(target_dir.string()));
  }
  const auto available = free_space(target_dir);
  const bool made = !live;
  if (auto made_dirs = make_directories(target_dir); !made_dirs) {
    return unexpected(Error::io(IoError::other(target_dir.string() + ": " + made_dirs.error().message())));
  }
  GRELK_TRY_VOID(finish_restore(target_dir, {}));  // drops what an earlier attempt staged

  auto manifest =
      stage_all(target_dir, backup.data_archive.view(), read_manifest, actual, std::move(live), available, options);
  if (!manifest) {
    // The live files are untouched until the marker is in place: what was
    // staged is dropped.
    (void)finish_restore(target_dir, {});
    if (made) (void)::rmdir(target_dir.c_str());
    return unexpected(manifest.error());
  }
  GRELK_TRY_VOID(complete(target_dir, options));
  log::info(kOrigin, "Restore complete: " + std::to_string(manifest->files.size()) + " files restored to " +
                         target_dir.string());
  return manifest;
}

}  // namespace

Result<BackupManifest, Error> restore_backup(const fs::path& backup_path, const fs::path& target_dir,
                                             std::optional<std::string_view> passphrase,
                                             const RestoreOptions& options) {
  try {
    auto restored = checked_restore(backup_path, target_dir, passphrase, options);
    if (!restored && restored.error().message() == out_of_memory().message() && restore_pending(target_dir)) {
      return unexpected(out_of_memory_while_moving());
    }
    return restored;
  } catch (const std::bad_alloc&) {
  }
  // What held the memory is freed by now. What was staged is dropped unless
  // the moves began; then the recovery finishes them.
  bool moving = true;
  try {
    moving = restore_pending(target_dir);
    if (!moving) (void)finish_restore(target_dir, {});
  } catch (const std::bad_alloc&) {
  }
  return unexpected(moving ? out_of_memory_while_moving() : out_of_memory());
}

}  // namespace grelk::common
