#include "shell/state/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/file_io.h"
#include "common/new_entries.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "core/durable_files.h"
#include "core/log.h"
#include "core/secret_bytes.h"
#include "core/threads.h"
#include "shell/state/state_json.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "grelk_shell::state";
constexpr const char* kStateFile = common::kStateFileEntry;
constexpr const char* kBackupFile = common::kStateBackupEntry;
constexpr const char* kTempFile = common::kStateTempEntry;
constexpr const char* kLockFile = common::kLockFileEntry;

StateError last_io_error() { return StateError::io(IoError::last()); }

// An operating-system failure on a file, with the file named as the reading
// of a file names it: "Failed to write PATH: Is a directory (os error 21)".
StateError naming(const fs::path& path, StateError error) {
  const IoError* cause = error.io_error();
  if (!cause || cause->code() == 0) return error;
  return StateError::io(IoError::writing(path.string(), *cause));
}

}  // namespace

bool DirectoryLock::holds(const fs::path& path) const {
  struct stat held {};
  struct stat now {};
  return fd_.valid() && ::fstat(fd_.get(), &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

Result<DirectoryLock, StateError> lock_directory(const fs::path& state_dir) {
  auto opened = [&]() -> Result<common::UniqueFd, common::Error> {
    const common::StateDirectory root = GRELK_TRY(common::StateDirectory::open(state_dir));
    return root.open_or_create(kLockFile, O_RDWR | O_NOFOLLOW, 0600);
  }();
  const bool failed_to_open = !opened && opened.error().cause().has_value();
  if (failed_to_open && ::access(state_dir.c_str(), W_OK) != 0) {
    // A directory this process cannot write (a read-only copy, another
    // user's state): it can read the state but no save of it can succeed,
    // so it loses no one's changes. A lock file that is there still counts.
    opened = common::open_state_entry(state_dir, kLockFile, O_RDONLY | O_NOFOLLOW);
    if (!opened && opened.error().cause().has_value()) return DirectoryLock();
  }
  if (!opened) return unexpected(state_entry_error(opened.error()));
  common::UniqueFd fd = std::move(*opened);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return unexpected(StateError::invalid("State directory " + state_dir.string() +
                                            " is in use by another grelk-shell process"));
    }
    return unexpected(last_io_error());
  }
  return DirectoryLock(std::move(fd));
}

namespace {

// Copies the previous state.json, open as `in`, to the backup byte by
// byte, for file systems without hard links: the copy is whose state.json
// is, as a link would be.
Result<void, StateError> copy_backup(int in, const common::StateDirectory& root) {
  const fs::path file = root.path() / kStateFile;
  const fs::path backup = root.path() / kBackupFile;
  struct stat st {};
  if (::lseek(in, 0, SEEK_SET) != 0 || ::fstat(in, &st) != 0) {
    return unexpected(naming(file, last_io_error()));
  }
  if (::unlinkat(root.fd(), kBackupFile, 0) != 0 && errno != ENOENT) return unexpected(naming(backup, last_io_error()));
  auto created = common::create_new_file_at(root.fd(), kBackupFile, O_WRONLY, 0600, common::NewEntryOwner::like(st),
                                            backup);
  if (!created) return unexpected(naming(backup, state_entry_error(created.error())));
  common::UniqueFd out = std::move(*created);
  if (::fchmod(out.get(), 0600) != 0) return unexpected(naming(backup, last_io_error()));
  // The state's keys pass through it: wiped when freed, on every way out.
  SecretBytes buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(naming(file, last_io_error()));
    }
    if (n == 0) break;
    auto written = core::write_all(out.get(), ByteView(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return unexpected(naming(backup, StateError::io(written.error())));
  }
  if (!out.close()) return unexpected(naming(backup, last_io_error()));
  return {};
}

// Makes the backup the previous state.json, open as `previous` since the
// owner check: what is linked is what was checked, not whatever stands at
// the name by now. A hard link costs nothing whatever the size of the
// state; the rename that follows moves state.json to the new file and
// leaves the old one under the backup name.
Result<void, StateError> make_backup(int previous, const common::StateDirectory& root) {
  const fs::path backup = root.path() / kBackupFile;
  struct stat st {};
  if (::fstat(previous, &st) != 0) return unexpected(naming(root.path() / kStateFile, last_io_error()));
  // A state.json written by an older version may be readable by others. It
  // is closed before anything is replaced: one this user may not change
  // (another user's) stops the save with nothing changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(previous, 0600) != 0) {
    const IoError failed = IoError::last();
    return unexpected(StateError::io(IoError::other("Cannot make " + (backup.parent_path() / kStateFile).string() +
                                                    " (owned by uid " + std::to_string(st.st_uid) +
                                                    ") readable by its owner only: " + failed.message())));
  }
  if (::unlinkat(root.fd(), kBackupFile, 0) != 0 && errno != ENOENT) return unexpected(naming(backup, last_io_error()));
  const std::string opened = "/proc/self/fd/" + std::to_string(previous);
  if (::linkat(AT_FDCWD, opened.c_str(), root.fd(), kBackupFile, AT_SYMLINK_FOLLOW) != 0) {
    return copy_backup(previous, root);
  }
  return {};
}

// What stands at state.json.bak may be replaced by the backup: nothing, or
// an entry the owner rule lets this user use that is no directory (a
// directory is never removed with what it holds).
Result<void, StateError> check_backup_entry(const common::StateDirectory& root) {
  auto kept = root.examine(kBackupFile);
  if (!kept) return unexpected(state_entry_error(kept.error()));
  if (*kept && S_ISDIR((*kept)->st_mode)) {
    return unexpected(
        StateError::invalid("Refusing to use " + (root.path() / kBackupFile).string() + ": it is a directory"));
  }
  return {};
}

// `previous` is the state.json being replaced, if any: the new file keeps
// its owner and group, as every replaced file does, so that the account
// `security harden` handed the directory to can still read the state after
// root has saved it. A first state.json is given as every new entry of the
// state directory is.
Result<void, StateError> write_temp_file(const PersistedState& data, const common::StateDirectory& root,
                                         std::optional<int> previous) {
  const fs::path temp = root.path() / kTempFile;
  common::NewEntryOwner owner = root.new_entry_owner();
  if (previous) {
    struct stat st {};
    if (::fstat(*previous, &st) != 0) return unexpected(last_io_error());
    owner = common::NewEntryOwner::like(st);
  }
  // A fresh file: a stale one might carry other permissions or links.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return unexpected(last_io_error());
  auto created = common::create_new_file_at(AT_FDCWD, temp.string(), O_WRONLY, 0600, owner, temp);
  if (!created) return unexpected(state_entry_error(created.error()));
  common::UniqueFd fd = std::move(*created);
  // Owner-only from the first byte, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0) return unexpected(last_io_error());
  // The disk starts on what is written while the rest is still being
  // serialised, so the fsync below waits only for the tail: a state of
  // 100,000 certificates is some 150 MB. Starting the writeback is advice;
  // the fsync is what makes the file durable and reports its failures.
  constexpr off_t kWritebackStep = off_t{8} << 20;
  off_t written = 0;
  off_t handed_to_disk = 0;
  GRELK_TRY_VOID(write_state_json(data, [&](std::string_view piece) -> Result<void, IoError> {
    GRELK_TRY_VOID(core::write_all(fd.get(), piece));
    written += static_cast<off_t>(piece.size());
    if (written - handed_to_disk >= kWritebackStep) {
      (void)::sync_file_range(fd.get(), handed_to_disk, written - handed_to_disk, SYNC_FILE_RANGE_WRITE);
      handed_to_disk = written;
    }
    return {};
  }));
  if (auto synced = core::sync_file(fd.get()); !synced) return unexpected(StateError::io(synced.error()));
  if (!fd.close()) return unexpected(last_io_error());
  return {};
}

}  // namespace

Result<void, StateError> write_state_file(const fs::path& state_dir, const PersistedState& data) {
  // A state.json that someone else put in place since it was read is
  // neither kept as the backup nor silently replaced; the one checked here
  // is the one kept, whatever is put at its name meanwhile.
  auto opened_root = common::StateDirectory::open(state_dir);
  if (!opened_root) return unexpected(naming(state_dir, state_entry_error(opened_root.error())));
  const common::StateDirectory& root = *opened_root;
  std::optional<common::UniqueFd> previous;
  if (auto opened = root.open(kStateFile, O_RDONLY | O_NONBLOCK); opened) {
    previous = std::move(*opened);
  } else if (!opened.error().cause() || opened.error().cause()->code() != ENOENT) {
    return unexpected(naming(state_dir / kStateFile, state_entry_error(opened.error())));
  }
  // Found out before anything is written.
  if (previous) GRELK_TRY_VOID(check_backup_entry(root));
  const fs::path file = state_dir / kStateFile;
  const fs::path temp = state_dir / kTempFile;
  auto discard_temp = [&](StateError error) {
    ::unlink(temp.c_str());
    return unexpected(std::move(error));
  };
  const std::optional<int> previous_fd = previous ? std::optional<int>(previous->get()) : std::nullopt;
  // The backup is made while the new text is written: dropping the old
  // backup makes the file system free its blocks and page cache, some
  // 75 ms for a state of 150 MB, which then costs no time of its own. A
  // failed write leaves the backup refreshed (it then holds what state.json
  // still holds); a failed backup fails the save before anything is
  // replaced. For a state the writer serialises on one thread (up to
  // kJsonOverlapFrom), or without a second thread, it is made after the
  // write: starting a thread costs more than a small file's unlink.
  constexpr off_t kBackupThreadFrom = static_cast<off_t>(kJsonOverlapFrom);
  std::optional<Result<void, StateError>> backed_up;
  std::optional<std::jthread> backing_up;
  struct stat previous_stat {};
  if (previous && ::fstat(previous->get(), &previous_stat) == 0 && previous_stat.st_size >= kBackupThreadFrom) {
    // Without a thread, made below.
    backing_up = core::start_thread<std::jthread>([&] {
      try {
        backed_up = make_backup(previous->get(), root);
      } catch (const std::bad_alloc&) {
        backed_up = unexpected(StateError::io(IoError(ENOMEM)));
      }
    });
  }
  auto written = write_temp_file(data, root, previous_fd);
  if (backing_up) backing_up->join();
  if (!written) return discard_temp(naming(temp, std::move(written).error()));
  if (previous && !backed_up) backed_up = make_backup(previous->get(), root);
  if (backed_up && !*backed_up) return discard_temp(std::move(*backed_up).error());
  if (::rename(temp.c_str(), file.c_str()) != 0) return discard_temp(naming(file, last_io_error()));
  // From the rename on, state.json holds the change: the caller must keep it
  // in memory too, so a failed sync of the directory is only a warning.
  if (auto synced = core::sync_directory(state_dir); !synced) {
    log::warn(kOrigin, "State saved to " + file.string() + " but the directory could not be synced: " +
                           synced.error().message());
    return {};
  }
  log::debug(kOrigin, "State saved to " + file.string());
  return {};
}

}  // namespace grelk::shell
