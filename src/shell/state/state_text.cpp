#include "shell/state/state_text.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include <simdjson.h>

#include "common/state_entries.h"
#include "common/state_layout.h"
#include "core/heap_reserve.h"
#include "core/huge_pages.h"
#include "core/threads.h"
#include "shell/state/state_json.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStateFile = common::kStateFileEntry;

StateError last_io_error() { return StateError::io(IoError::last()); }

// The file's bytes followed by kJsonPadding zero bytes: the buffer the
// parser reads in place, so the text is held once. Mapped memory, so that
// its pages (fresh ones read as zero, the padding too) go back as soon as
// the reading is past them, wiped first: state.json holds private keys.
// Asked for huge pages (bench/README.md).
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
    if (parsed.error().out_of_memory()) {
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

// The records of state.json, open as `fd`: the one reading of start-up and
// of a reload. The text is released behind the on-demand pass as it goes;
// should the pass give up, the full reading reads the file again through
// the same descriptor: a save replaces state.json by a rename, never in
// place, so these are the same bytes.
Result<PersistedState, StateError> read_file_text(int fd) {
  {
    auto text = FileText::read(fd);
    if (!text) return unexpected(StateError::io(text.error()));
    core::HeapReserve heap(text->view().size());
    auto quick = GRELK_TRY(read_quickly(text->view(), [&](std::size_t offset) { text->release_before(offset); }));
    if (quick) return std::move(*quick);
  }
  auto text = FileText::read(fd);
  if (!text) return unexpected(StateError::io(text.error()));
  return read_in_full(text->view());
}

}  // namespace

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

Result<PersistedState, StateError> parse_state_text(std::string_view view) {
  core::HeapReserve heap(view.size());
  if (auto quick = GRELK_TRY(read_quickly(view, {}))) return std::move(*quick);
  return read_in_full(view);
}

}  // namespace grelk::shell
