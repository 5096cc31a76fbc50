// The shell's state: state.json loaded at start-up and saved whole after
// every change. What a maintainer must know about its memory:
//
// - state.json (some 1.5 KB a certificate: 150 MB at 100,000) is read once,
//   into the buffer the parser reads in place (FileText), from a backup's
//   member too (the restore reads it padded); no second copy, no tree for
//   members the reader does not know. Above 32 MiB two threads read it, a
//   half each: the time of that read is the kernel zeroing the buffer's
//   fresh pages, and two do it side by side. BM_StatusCommand at 100,000
//   certificates (with its end below): 494 and 439 ms against 605 and
//   529 ms after an idle pause of 3 s, when those pages cost the most,
//   and 390 and 314 ms against 508 and 482 ms without one. The save
//   streams the document to state.json.tmp in pieces of 256 KiB
//   (state_json_writer.cpp); above 32 MiB a second thread writes each
//   piece while the next is serialised.
// - The text is let go of behind the reading: the on-demand pass never
//   looks back, so each 2 MiB of text it has passed is wiped and given back
//   while the records built from it take its place. A load at 100,000
//   certificates peaks at 1.27 times state.json (2.25 times when the text
//   and a heap populated to the file's size were held side by side). Should
//   the pass give up on a document, the full reading that words the fault
//   reads the file again.
// - Two pieces of page advice stay, because bench/state.cpp shows them
//   paying where page faults are dear, as on the virtual machines this runs
//   on (some 40-50 us a fault). Neither changes a small state (no huge page
//   fits a text under 2 MiB; HeapReserve stays out below 4 MiB), and where
//   huge pages are not to be had (or faults are cheap) they cost the same
//   zeroing of pages that the text and the records need anyway:
//   . the read buffer asked for huge pages: without it BM_Load took 290 and
//     2,620 ms at 10,000 and 100,000 certificates, with it 63 and 830 ms;
//   . HeapReserve, which for the length of one reading grows the heap in
//     one step by the file's size (M_TOP_PAD) and asks that stretch for
//     huge pages, so that the records fault it 2 MiB at a time, only as far
//     as they reach. BM_StatusCommand (a new process each time, as every
//     command is) took 298 and 2,211 ms at 10,000 and 100,000 certificates
//     without it, 124 and 798 ms with it. BM_Load cannot show it: its loads
//     after the first reuse the heap the first one grew.
//   What went: populating the heap up front (MADV_POPULATE_WRITE: it held a
//   file's size of memory before any record used it, and the huge-page
//   faults cost no more), populating the read buffer (read() fills it
//   anyway) and huge pages under the DOM parser's buffers (only a faulty
//   document reaches that parser).
// - The peak of a load is the part of the text not yet read plus the
//   records built so far (together about one file's size) plus the
//   parser's index of the text.
// - A process that ends after one command leaves its records to the exit,
//   their key text wiped, rather than freeing them one by one: at 100,000
//   certificates the end of `cert issue` after its last file went from
//   30-60 ms to 11-13 ms.

#include "shell/state/shell_state.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "common/backup.h"
#include "common/file_io.h"
#include "common/new_entries.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "core/durable_files.h"
#include "core/huge_pages.h"
#include "core/log.h"
#include "core/threads.h"
#include "core/secret_bytes.h"
#include "shell/state/unfinished_changes.h"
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

// The file's bytes followed by kJsonPadding zero bytes: the buffer the
// parser reads in place, so the text is held once. Mapped memory, so that
// its pages (fresh ones read as zero, the padding too) go back as soon as
// the reading is past them, wiped first: state.json holds private keys.
// Asked for huge pages (see the top of this file).
class FileText {
 public:
  FileText() = default;
  FileText(FileText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        released_(std::exchange(other.released_, 0)) {}
  FileText& operator=(FileText&&) = delete;
  ~FileText() { release(); }

  // Reads `fd` from its start to its end. A large file is read in two
  // halves at once, the second by a helper thread: the time goes in the
  // kernel giving the buffer fresh pages (zeroing them) as the copy reaches
  // them, and two threads do that side by side. Without a helper, or should
  // the file have shrunk meanwhile, it is read on the calling thread, as is
  // whatever it has grown by.
  static Result<FileText, IoError> read(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return unexpected(IoError::last());
    const std::size_t expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    FileText text;
    GRELK_TRY_VOID(text.reserve(expected + 1));
    if (expected >= kTwoReadersFrom) GRELK_TRY_VOID(text.read_in_halves(fd, expected));
    for (;;) {
      if (text.size_ == text.capacity_ - kJsonPadding) GRELK_TRY_VOID(text.reserve(2 * text.size_ + 1));
      const ssize_t n = ::read(fd, text.data_ + text.size_, text.capacity_ - kJsonPadding - text.size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::last());
      }
      if (n == 0) break;
      text.size_ += static_cast<std::size_t>(n);
    }
    return text;
  }

  std::string_view view() const { return {data_, size_}; }

  // Wipes and gives back the text before `offset` in whole steps of 2 MiB
  // (a huge page each): the reading is past it and never looks back. The
  // records built from it take its place, so a load holds about one copy
  // of the state at a time rather than two.
  void release_before(std::size_t offset) {
    constexpr std::uintptr_t kStep = core::kHugePageSize;
    const auto start = reinterpret_cast<std::uintptr_t>(data_);
    const std::uintptr_t end = (start + std::min(offset, size_)) & ~(kStep - 1);
    if (end <= start + released_) return;
    const std::size_t length = end - start - released_;
    OPENSSL_cleanse(data_ + released_, length);
    (void)::madvise(data_ + released_, length, MADV_DONTNEED);
    released_ += length;
  }

 private:
  Result<void, IoError> reserve(std::size_t content) {
    const std::size_t capacity = content + kJsonPadding;
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return unexpected(IoError::last());
    core::advise_huge_pages(mapped, capacity);
    char* bigger = static_cast<char*>(mapped);
    if (size_ > 0) std::memcpy(bigger, data_, size_);
    const std::size_t size = size_;
    release();
    data_ = bigger;
    size_ = size;
    capacity_ = capacity;
    return {};
  }

  // Above this a second reader pays: a thread costs some 100 us to start,
  // and the pages of a file this size some 45 ms to fault in, cold.
  static constexpr std::size_t kTwoReadersFrom = std::size_t{32} << 20;

  // Reads [offset, end) of `fd` into the buffer: how far it got (short of
  // `end` at an early end of file), or the failure.
  Result<std::size_t, IoError> read_range(int fd, std::size_t offset, std::size_t end) {
    while (offset < end) {
      const ssize_t n = ::pread(fd, data_ + offset, end - offset, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(IoError::last());
      }
      if (n == 0) break;
      offset += static_cast<std::size_t>(n);
    }
    return offset;
  }

  // Reads the first `expected` bytes in two halves, the second on a helper
  // thread, and leaves the file's offset after them. Reads nothing when no
  // thread is to be had; drops what was read when the file had fewer bytes
  // by then, leaving the reading to the calling thread.
  Result<void, IoError> read_in_halves(int fd, std::size_t expected) {
    // Split on a huge page of the buffer, so that no page is faulted in by
    // both threads.
    constexpr std::uintptr_t kHugePage = core::kHugePageSize;
    const auto start = reinterpret_cast<std::uintptr_t>(data_);
    const std::size_t half = ((start + expected / 2 + kHugePage - 1) & ~(kHugePage - 1)) - start;
    std::optional<Result<std::size_t, IoError>> second;
    std::optional<std::jthread> helper =
        core::start_thread<std::jthread>([&] { second = read_range(fd, half, expected); });
    if (!helper) return {};
    auto first = read_range(fd, 0, half);
    helper->join();
    // Whatever was read is wiped with the rest when the buffer goes.
    size_ = expected;
    if (!first) return unexpected(std::move(first).error());
    if (!*second) return unexpected(std::move(*second).error());
    if (*first != half || **second != expected) {
      OPENSSL_cleanse(data_, expected);
      size_ = 0;
      return {};
    }
    if (::lseek(fd, static_cast<off_t>(expected), SEEK_SET) < 0) return unexpected(IoError::last());
    return {};
  }

  void release() {
    if (!data_) return;
    OPENSSL_cleanse(data_ + released_, size_ - released_);  // the rest was wiped, or never written
    ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    released_ = 0;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;
};

// The records of a large state are tens of thousands of small allocations
// that together take about as much as the file: growing the heap under them
// one 4 KiB page fault at a time costs more than parsing them where faults
// are dear (see the top of this file). So, for the length of one reading,
// the heap grows in one step by about that much (M_TOP_PAD) and that stretch
// is asked for huge pages: the records then fault it in 2 MiB at a time, and
// only as far as they reach, so the process holds what they use. Advice
// only: where a step is not to be had, the pages come one by one.
class HeapReserve {
 public:
  explicit HeapReserve(std::size_t bytes) {
    if (bytes < kWorthIt || bytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
    // The heap grows by what an allocation lacks plus this pad; an
    // allocation below the mapping threshold that the top of the heap
    // cannot hold makes it grow.
    active_ = mallopt(M_TOP_PAD, static_cast<int>(bytes)) == 1;
    if (!active_) return;
    // Space the heap has free serves an allocation before the top grows (a
    // restore checks a backup's state.json in a heap its earlier readings
    // left holes in): probes are taken until it grows, at most as many as
    // that space holds. Where the records fit in that space, its pages are
    // in already.
    const std::size_t free_bytes = mallinfo2().fordblks;
    if (free_bytes >= bytes) return;
    std::vector<void*> probes;
    try {
      probes.reserve(free_bytes / kProbe + 2);
    } catch (const std::bad_alloc&) {
      return;
    }
    char* const before = static_cast<char*>(::sbrk(0));
    char* after = before;
    while (after == before && probes.size() < probes.capacity()) {
      void* probe = std::malloc(kProbe);
      if (probe == nullptr) break;
      probes.push_back(probe);
      after = static_cast<char*>(::sbrk(0));
    }
    if (before != reinterpret_cast<char*>(-1) && after > before) {
      core::advise_huge_pages(before, static_cast<std::size_t>(after - before));
    }
    for (void* probe : probes) std::free(probe);
  }
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;
  // Later growth goes back to small steps (the documented default pad).
  ~HeapReserve() {
    if (active_) (void)mallopt(M_TOP_PAD, 128 * 1024);
  }

 private:
  static constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  static constexpr std::size_t kProbe = std::size_t{120} << 10;
  bool active_ = false;
};

// The on-demand pass: the records, or nothing when it leaves the document
// to the full reading. `consumed` may release the text it is told of.
Result<std::optional<PersistedState>, StateError> read_quickly(std::string_view view, const ConsumedText& consumed) {
  try {
    return parse_state_json_quickly(view, consumed);
  } catch (const std::bad_alloc&) {
    // The records of a large state may not fit a process held to little
    // memory: that is no fault of the text.
    return unexpected(StateError::io(IoError(ENOMEM)));
  }
}

// The full reading, which words what is wrong with a document the on-demand
// pass did not take. `view` is followed by kJsonPadding readable bytes.
Result<PersistedState, StateError> read_in_full(std::string_view view) {
  std::optional<Result<PersistedState, JsonError>> reading;
  try {
    reading.emplace(parse_padded_state_json_in_full(view));
  } catch (const std::bad_alloc&) {
    return unexpected(StateError::io(IoError(ENOMEM)));
  }
  auto& parsed = *reading;
  if (!parsed) {
    // Memory the parser could not have is no fault of the text.
    if (parsed.error().text() == simdjson::error_message(simdjson::MEMALLOC)) {
      return unexpected(StateError::io(IoError(ENOMEM)));
    }
    // The parser checks the UTF-8 as it goes; only a text it refuses is
    // checked again, to tell bytes that are no text from a JSON fault.
    if (!simdjson::validate_utf8(view.data(), view.size())) {
      return unexpected(StateError::io(IoError::other("stream did not contain valid UTF-8")));
    }
    return unexpected(StateError::json(std::move(parsed).error()));
  }
  return std::move(parsed).value();
}

// The records of a state.json text the caller holds (a backup's member
// before it is restored). `view` is followed by kJsonPadding readable bytes.
Result<PersistedState, StateError> parse_text(std::string_view view) {
  HeapReserve heap(view.size());
  if (auto quick = GRELK_TRY(read_quickly(view, {}))) return std::move(*quick);
  return read_in_full(view);
}

// The records of state.json, open as `fd`: the one reading of start-up and
// of a reload. The text is released behind the on-demand pass as it goes;
// should the pass give up, the full reading reads the file again through
// the same descriptor: a save replaces state.json by a rename, never in
// place, so these are the same bytes.
Result<PersistedState, StateError> read_file_text(int fd) {
  {
    auto text = FileText::read(fd);
    if (!text) return unexpected(StateError::io(text.error()));
    HeapReserve heap(text->view().size());
    auto quick = GRELK_TRY(read_quickly(text->view(), [&](std::size_t offset) { text->release_before(offset); }));
    if (quick) return std::move(*quick);
  }
  auto text = FileText::read(fd);
  if (!text) return unexpected(StateError::io(text.error()));
  return read_in_full(text->view());
}

// Reads state.json: nothing when it does not exist, the parsed maps when it does.
Result<std::optional<PersistedState>, StateError> read_state_file(const fs::path& state_dir) {
  const fs::path file = state_dir / kStateFile;
  // O_NONBLOCK: a FIFO planted as state.json must not block start-up.
  auto opened = common::open_state_entry(state_dir, kStateFile, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    const common::Error& error = opened.error();
    // Only a missing file means a fresh start: a dangling link, a denied
    // read or an I/O error must not let the next save replace a state that exists.
    struct stat st {};
    if (error.cause() && error.cause()->code() == ENOENT && ::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
      return std::nullopt;
    }
    return unexpected(state_entry_error(opened.error()));
  }
  const common::UniqueFd& fd = *opened;
  // A device (a link to /dev/urandom) has no end, a FIFO no fixed content.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(last_io_error());
  if (S_ISDIR(st.st_mode)) return unexpected(StateError::io(IoError(EISDIR)));
  if (!S_ISREG(st.st_mode)) return unexpected(StateError::io(IoError::other("Not a regular file: " + file.string())));
  return std::optional<PersistedState>(GRELK_TRY(read_file_text(fd.get())));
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
  const int fd = opened->release();
  DirectoryLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return unexpected(StateError::invalid("State directory " + state_dir.string() +
                                            " is in use by another grelk-shell process"));
    }
    return unexpected(last_io_error());
  }
  return lock;
}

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

// Puts the record under `key`, replacing any, and returns what puts the map
// back as it was.
template <typename Map>
std::function<void()> put_record(Map& map, const std::string& key, typename Map::mapped_type record) {
  auto previous = std::make_shared<typename Map::node_type>(map.extract(key));
  map.emplace(key, std::move(record));
  return [&map, key, previous] {
    map.erase(key);
    if (!previous->empty()) map.insert(std::move(*previous));
  };
}

void log_loaded(const fs::path& file, const PersistedState& data) {
  log::info(kOrigin, "Loaded state from " + file.string() + ": " + std::to_string(data.cas.size()) + " CAs, " +
                         std::to_string(data.certificates.size()) + " certs, " + std::to_string(data.crls.size()) +
                         " CRLs");
}

bool ascii_lower_equals(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

Result<PersistedState, StateError> parse_state_content(ByteView padded_content) {
  static_assert(common::kStateFilePadding >= kJsonPadding);
  return parse_text(std::string_view(reinterpret_cast<const char*>(padded_content.data()), padded_content.size()));
}

bool lock_marker_present(const fs::path& state_dir, const fs::path& system_marker) {
  struct stat st {};
  return ::stat((state_dir / common::kLockMarkerEntry).c_str(), &st) == 0 || ::stat(system_marker.c_str(), &st) == 0;
}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirectoryLock::holds(const fs::path& path) const {
  struct stat held {};
  struct stat now {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

ShellState::ShellState(fs::path state_dir, PersistedState data, bool locked, DirectoryLock lock,
                       fs::path system_lock_marker)
    : state_dir_(std::move(state_dir)),
      data_(std::move(data)),
      locked_(locked),
      lock_(std::move(lock)),
      system_lock_marker_(std::move(system_lock_marker)) {}

Result<ShellState, StateError> ShellState::load(fs::path state_dir, StateOptions options) {
  if (auto made = common::make_directories(state_dir); !made) return unexpected(StateError::io(made.error()));
  DirectoryLock lock = GRELK_TRY(lock_directory(state_dir));
  ShellState state(std::move(state_dir), PersistedState{}, false, std::move(lock),
                   std::move(options.system_lock_marker));
  // What a restore or a command left half-done is finished or undone before
  // anything runs; the recovery reads the records once no restore is left
  // half-way. A command's marker that cannot be acted on leaves the state
  // open to reading; anything that keeps the records from being read stops
  // the start.
  auto recovered = state.recover();
  if (!state.read_) return unexpected(std::move(recovered).error());
  return state;
}

Result<void, StateError> ShellState::read_records() {
  const fs::path file = state_dir_ / kStateFile;
  std::optional<PersistedState> loaded = GRELK_TRY(read_state_file(state_dir_));
  if (loaded) {
    data_ = std::move(*loaded);
    log_loaded(file, data_);
  } else {
    data_ = PersistedState{};
    log::info(kOrigin, "No existing state found, starting fresh");
  }
  dirty_ = false;
  read_ = true;
  test_lock_markers();
  return {};
}

void ShellState::leave_records_to_exit() {
  for (auto& [id, ca] : data_.cas) {
    if (ca.private_key_pem) ca.private_key_pem->wipe();
  }
  for (auto& [serial, certificate] : data_.certificates) {
    if (certificate.private_key_pem) certificate.private_key_pem->wipe();
  }
  // Never destroyed: what it holds stays reachable to the end, so a leak
  // check finds nothing lost.
  alignas(PersistedState) static unsigned char left[sizeof(PersistedState)];
  static bool taken = false;
  if (!taken) {
    new (left) PersistedState(std::move(data_));
    taken = true;
  }
  data_ = PersistedState{};
  // Without its records, a save would write an empty state over the file.
  change_refusal_ = "The state's records were let go of before the process ends";
}

Result<void, StateError> ShellState::recover() {
  auto recovered = recover_unfinished_changes(*this);
  if (recovered) {
    unfinished_recovery_.reset();
    return {};
  }
  // Without records there is nothing to run meanwhile: the load fails with
  // the reason instead.
  if (!read_) return recovered;
  StateError error = std::move(recovered).error();
  const std::string why = error.kind() == StateError::Kind::Invalid ? error.text() : error.message();
  // Said once per reason: the interactive shell tries again before each
  // changing command.
  if (unfinished_recovery_ != why) log::warn(kOrigin, why);
  unfinished_recovery_ = why;
  return unexpected(std::move(error));
}

Result<void, StateError> ShellState::reload() {
  auto refuse = [&](StateError error) {
    change_refusal_ = "State could not be reloaded from disk (" + error.message() +
                      "); restart the shell before changing anything";
    return unexpected(StateError::invalid(*change_refusal_));
  };
  if (auto relocked = relock_if_replaced(); !relocked) return refuse(std::move(relocked).error());
  if (auto read = read_records(); !read) return refuse(std::move(read).error());
  change_refusal_.reset();
  return {};
}

Result<void, StateError> ShellState::adopt_restored(std::optional<PersistedState> restored) {
  if (auto relocked = relock_if_replaced(); !relocked) {
    change_refusal_ = "State lock could not be taken again after the restore (" + relocked.error().message() +
                      "); restart the shell before changing anything";
    return unexpected(StateError::invalid(*change_refusal_));
  }
  // Without a state.json in the backup the live one stayed, and so do the
  // records read from it.
  if (restored) {
    data_ = std::move(*restored);
    dirty_ = false;
    log_loaded(state_dir_ / kStateFile, data_);
  }
  change_refusal_.reset();
  test_lock_markers();
  return {};
}

Result<void, StateError> ShellState::relock_if_replaced() {
  // A restore that replaced the lock file would leave this process locking
  // a file nobody else opens any more.
  if (!lock_.held() || lock_.holds(state_dir_ / kLockFile)) return {};
  lock_ = GRELK_TRY(lock_directory(state_dir_));
  return {};
}

void ShellState::test_lock_markers() {
  locked_ = lock_marker_present(state_dir_, system_lock_marker_);
  if (locked_) log::info(kOrigin, "CA is LOCKED — all modifying operations are disabled");
}

Result<void, StateError> ShellState::save() {
  if (change_refusal_) return unexpected(StateError::invalid(*change_refusal_));
  if (!dirty_) return {};
  // A state.json that someone else put in place since it was read is
  // neither kept as the backup nor silently replaced; the one checked here
  // is the one kept, whatever is put at its name meanwhile.
  auto opened_root = common::StateDirectory::open(state_dir_);
  if (!opened_root) return unexpected(naming(state_dir_, state_entry_error(opened_root.error())));
  const common::StateDirectory& root = *opened_root;
  std::optional<common::UniqueFd> previous;
  if (auto opened = root.open(kStateFile, O_RDONLY | O_NONBLOCK); opened) {
    previous = std::move(*opened);
  } else if (!opened.error().cause() || opened.error().cause()->code() != ENOENT) {
    return unexpected(naming(state_dir_ / kStateFile, state_entry_error(opened.error())));
  }
  // Found out before anything is written.
  if (previous) GRELK_TRY_VOID(check_backup_entry(root));
  const fs::path file = state_dir_ / kStateFile;
  const fs::path temp = state_dir_ / kTempFile;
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
  auto written = write_temp_file(data_, root, previous_fd);
  if (backing_up) backing_up->join();
  if (!written) return discard_temp(naming(temp, std::move(written).error()));
  if (previous && !backed_up) backed_up = make_backup(previous->get(), root);
  if (backed_up && !*backed_up) return discard_temp(std::move(*backed_up).error());
  if (::rename(temp.c_str(), file.c_str()) != 0) return discard_temp(naming(file, last_io_error()));
  dirty_ = false;
  // From the rename on, state.json holds the change: the caller must keep it
  // in memory too, so a failed sync of the directory is only a warning.
  if (auto synced = core::sync_directory(state_dir_); !synced) {
    log::warn(kOrigin, "State saved to " + file.string() + " but the directory could not be synced: " +
                           synced.error().message());
    return {};
  }
  log::debug(kOrigin, "State saved to " + file.string());
  return {};
}

Result<void, StateError> ShellState::save_or_undo(const std::function<void()>& undo) {
  const bool was_dirty = dirty_;
  dirty_ = true;
  auto saved = save();
  if (!saved) {
    undo();
    dirty_ = was_dirty;
  }
  return saved;
}

Result<void, StateError> ShellState::add_ca(StoredCa ca) {
  if (auto reason = unwritable_reason(ca)) return unexpected(StateError::invalid("CA record cannot be stored: " + *reason));
  const std::string id = ca.id;
  return save_or_undo(put_record(data_.cas, id, std::move(ca)));
}

Result<const StoredCa*, StateError> ShellState::get_ca(std::string_view id_or_alias) const {
  if (auto it = data_.cas.find(id_or_alias); it != data_.cas.end()) return &it->second;
  // Unicode lower-casing maps no non-ASCII character onto the letters of
  // these words, so folding ASCII is enough.
  std::optional<CaType> wanted;
  if (ascii_lower_equals(id_or_alias, "root")) {
    wanted = CaType::Root;
  } else if (ascii_lower_equals(id_or_alias, "issuing") || ascii_lower_equals(id_or_alias, "intermediate")) {
    wanted = CaType::Intermediate;
  }
  if (wanted) {
    for (const auto& [id, ca] : data_.cas) {
      if (ca.ca_type == *wanted) return &ca;
    }
  }
  return unexpected(StateError::ca_not_found(std::string(id_or_alias)));
}

std::vector<const StoredCa*> ShellState::list_cas() const {
  std::vector<const StoredCa*> list;
  list.reserve(data_.cas.size());
  for (const auto& [id, ca] : data_.cas) list.push_back(&ca);
  std::stable_sort(list.begin(), list.end(),
                   [](const StoredCa* a, const StoredCa* b) { return a->common_name < b->common_name; });
  return list;
}

std::string format_serial(std::uint64_t counter) {
  char text[24];
  std::snprintf(text, sizeof text, "%03" PRIu64, counter);
  return text;
}

Result<std::string, StateError> ShellState::reserve_serial(std::string_view ca_id) {
  auto it = data_.cas.find(ca_id);
  if (it == data_.cas.end()) return unexpected(StateError::ca_not_found(std::string(ca_id)));
  // Certificates are keyed by the serial text alone, so a serial that
  // another CA's counter already produced is passed over.
  std::uint64_t counter = it->second.serial_counter;
  std::string serial;
  do {
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      return unexpected(StateError::invalid("Serial counter of CA " + std::string(ca_id) + " is exhausted"));
    }
    serial = format_serial(++counter);
  } while (data_.certificates.contains(serial));
  // The raised counter stays raised (and dirty) whatever becomes of the
  // saves, so the serial is never handed out twice by this process.
  it->second.serial_counter = counter;
  dirty_ = true;
  return serial;
}

Result<std::string, StateError> ShellState::next_serial(std::string_view ca_id) {
  std::string serial = GRELK_TRY(reserve_serial(ca_id));
  GRELK_TRY_VOID(save());
  return serial;
}

Result<void, StateError> ShellState::update_serial_counter(std::string_view ca_id, std::uint64_t value) {
  auto it = data_.cas.find(ca_id);
  if (it == data_.cas.end()) return unexpected(StateError::ca_not_found(std::string(ca_id)));
  if (value <= it->second.serial_counter) return {};
  it->second.serial_counter = value;
  dirty_ = true;
  return save();
}

Result<void, StateError> ShellState::add_certificate(StoredCertificate certificate) {
  if (auto reason = unwritable_reason(certificate)) {
    return unexpected(StateError::invalid("Certificate record cannot be stored: " + *reason));
  }
  const std::string serial = certificate.serial;
  return save_or_undo(put_record(data_.certificates, serial, std::move(certificate)));
}

Result<const StoredCertificate*, StateError> ShellState::get_certificate(std::string_view serial) const {
  auto it = data_.certificates.find(serial);
  if (it == data_.certificates.end()) return unexpected(StateError::cert_not_found(std::string(serial)));
  return &it->second;
}

std::vector<const StoredCertificate*> ShellState::list_certificates(std::optional<std::string_view> issuer_id) const {
  // The map is ordered by serial already.
  std::vector<const StoredCertificate*> list;
  for (const auto& [serial, certificate] : data_.certificates) {
    if (!issuer_id || certificate.issuer_id == *issuer_id) list.push_back(&certificate);
  }
  // Sorted only when some record's own serial is out of its key's order: a
  // stable sort of a sorted list still compares its way through every merge.
  const auto by_serial = [](const StoredCertificate* a, const StoredCertificate* b) { return a->serial < b->serial; };
  if (!std::is_sorted(list.begin(), list.end(), by_serial)) std::stable_sort(list.begin(), list.end(), by_serial);
  return list;
}

Result<void, StateError> ShellState::revoke_certificate(std::string_view serial, std::string_view reason) {
  auto it = data_.certificates.find(serial);
  if (it == data_.certificates.end()) return unexpected(StateError::cert_not_found(std::string(serial)));
  StoredCertificate& certificate = it->second;
  if (certificate.revoked) return unexpected(StateError::invalid("Certificate already revoked"));
  if (!simdjson::validate_utf8(reason.data(), reason.size())) {
    return unexpected(StateError::invalid("Certificate record cannot be stored: text is not valid UTF-8"));
  }
  StoredCertificate before = certificate.clone();
  certificate.revoked = true;
  certificate.revoked_at = core::UtcDateTime::now();
  certificate.revocation_reason = std::string(reason);
  return save_or_undo([&] { certificate = std::move(before); });
}

Result<void, StateError> ShellState::store_crl(std::string ca_word, StoredCrl crl) {
  if (!simdjson::validate_utf8(ca_word.data(), ca_word.size())) {
    return unexpected(StateError::invalid("CRL record cannot be stored: text is not valid UTF-8"));
  }
  if (auto reason = unwritable_reason(crl)) return unexpected(StateError::invalid("CRL record cannot be stored: " + *reason));
  return save_or_undo(put_record(data_.crls, ca_word, std::move(crl)));
}

}  // namespace grelk::shell
