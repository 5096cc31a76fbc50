// How a restore stages the members of the data archive. What a maintainer
// must keep true here:
//
// - One pass over the data archive checks each member and writes it into
//   the staging directory ("restore.staging", 0700, inside the target) as
//   it is inflated. Nothing is written anywhere else: the live directory is
//   only looked at (LiveCheck), and what is staged is moved into place
//   later (restore_moves.cpp).
// - Memory: every content but state.json's goes piece by piece from the
//   inflater to a writer, its checksum taken on the way, at most 16 MiB of
//   it waiting.
// - Threads, each started explicitly and each paying for itself in the
//   restore benchmark: the inflater of the data archive (as gzip feeding
//   tar through a pipe), and up to four writers of the staged files, each
//   owning the directories its path hash gives it. Where a thread cannot
//   be started, its work is done on this one. Every thread has ended, and
//   what it was given is wiped, before the restore returns.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
#include "common/file_io.h"
#include "common/member_path.h"
#include "common/new_entries.h"
#include "common/restore_steps.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "common/state_names.h"
#include "core/algo/digests.h"
#include "core/durable_files.h"
#include "core/encoding/hex.h"
#include "core/log.h"
#include "core/ossl.h"
#include "core/threads.h"

namespace grelk::common {
using namespace restore_steps;

namespace {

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
      std::unique_ptr<Queue> queue;
      try {
        queue = std::make_unique<Queue>();  // its queue allocates as it is made
      } catch (const std::bad_alloc&) {
        break;  // no memory for another: the writers started so far do
      }
      auto started = core::start_thread([this, &queue = *queue] { run(queue); });
      if (!started) break;  // no thread to be had: likewise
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

}  // namespace

Result<BackupManifest, Error> restore_steps::stage_all(const fs::path& target_dir, ByteView data_archive,
                                                       Result<BackupManifest, Error>& read_manifest,
                                                       const std::string& actual, std::optional<LiveCheck> live,
                                                       std::optional<std::uint64_t> available,
                                                       const RestoreOptions& options) {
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

}  // namespace grelk::common
