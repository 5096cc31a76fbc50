#include "core/audit/audit_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/durable_files.h"
#include "core/encoding/json_nesting.h"
#include "core/encoding/utf8.h"

namespace grelk::core {
namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

struct LastEntry {
  std::uint64_t sequence = 0;
  std::string hash;
  bool found = false;
  std::int64_t end = 0;  // the offset the scan reached: the file's end
};

AuditError io_error(int code) { return AuditError::io(IoError(code)); }

// Holds an flock on the log: exclusive while appending, so that processes
// appending to one log take turns and never fork the chain; shared while
// reading it at opening, so that no half-written line is read.
class FileLock {
 public:
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

  static Result<std::unique_ptr<FileLock>, AuditError> take(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
      if (errno != EINTR) return unexpected(io_error(errno));
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// True when the line's only fault is that it stops early: a character cut
// in two at its end, or the entry's text ending before the entry does. A
// crash or a full disk in the middle of an append leaves such a line.
bool is_torn(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const utf8::Sequence sequence = utf8::sequence_at(line, i);
    if (!sequence.valid()) {
      if (sequence.fault != utf8::Sequence::Fault::kEnd) return false;
      line = line.substr(0, i);
      break;
    }
    i += sequence.length;
  }
  // Every entry starts with "{" and ends where that object closes; a reader
  // that failed only once an unclosed text ran out would have read on had
  // the line been complete. A closed object with a fault is no torn line.
  if (!line.starts_with('{')) return false;
  if (walk_json_nesting(line, [](std::ptrdiff_t depth, bool opened) { return !opened && depth == 0; })) {
    return false;
  }
  auto entry = AuditEntry::from_json(line);
  return !entry && entry.error().kind() == AuditError::Kind::Serialization && entry.error().column() >= line.size();
}

// Shown every entry read, where the caller looks for one.
using EntryVisitor = std::function<void(const AuditEntry&)>;

// Every non-blank line must be an entry, except a torn one: it is passed
// over, so that the next entry chains to the last complete one (the chain
// check still reports the torn line).
Result<void, AuditError> take_line(std::string& line, LastEntry& last, const EntryVisitor& visit) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (is_torn(line)) {
    line.clear();
    return {};
  }
  if (!utf8::is_valid(line)) {
    return unexpected(AuditError::io(IoError::other("stream did not contain valid UTF-8")));
  }
  const std::string_view trimmed = utf8::trim_white_space(line);
  if (!trimmed.empty()) {
    AuditEntry entry = GRELK_TRY(AuditEntry::from_json(trimmed));
    if (visit) visit(entry);
    last.sequence = entry.sequence;
    last.hash = std::move(entry.hash);
    last.found = true;
  }
  line.clear();
  return {};
}

// Reads the entries from `offset` to the end of the file.
Result<LastEntry, AuditError> scan_entries(int fd, std::int64_t offset, const EntryVisitor& visit = {}) {
  LastEntry last;
  std::string line;
  char buffer[kReadBuffer];
  while (true) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error(errno));
    }
    if (n == 0) break;
    offset += n;
    for (std::string_view chunk(buffer, static_cast<std::size_t>(n)); !chunk.empty();) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      // No entry is that long: the line is damaged, and is not held whole.
      if (line.size() + piece.size() >= AuditLogger::kMaxLineBytes) {
        return unexpected(AuditError::io(IoError::other(
            "line longer than any entry (" + std::to_string(AuditLogger::kMaxLineBytes) + " bytes)")));
      }
      line.append(piece);
      if (newline == std::string_view::npos) break;
      GRELK_TRY_VOID(take_line(line, last, visit));
      chunk.remove_prefix(newline + 1);
    }
  }
  if (!line.empty()) GRELK_TRY_VOID(take_line(line, last, visit));
  last.end = offset;
  return last;
}

AuditError poisoned() { return AuditError::invalid_format("Lock poisoned"); }

}  // namespace

AuditLogger::LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

AuditLogger::AuditLogger(std::filesystem::path path, Clock clock, std::uint64_t sequence, std::string last_hash,
                         int fd, std::int64_t synced_size)
    : path_(std::move(path)),
      sequence_(std::make_shared<PoisonLock<std::uint64_t>>(sequence)),
      last_hash_(std::make_shared<PoisonLock<std::string>>(std::move(last_hash))),
      file_(std::make_shared<PoisonLock<LogFile>>(fd, synced_size)),
      clock_(clock ? std::move(clock) : Clock(&UtcDateTime::now)) {}

Result<AuditLogger, AuditError> AuditLogger::open(std::filesystem::path path, Clock clock) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(io_error(errno));
  return open_descriptor(fd, std::move(path), std::move(clock));
}

Result<AuditLogger, AuditError> AuditLogger::open_descriptor(int fd, std::filesystem::path path, Clock clock) {
  Result<LastEntry, AuditError> last = [&]() -> Result<LastEntry, AuditError> {
    struct stat st;
    if (::fstat(fd, &st) != 0) return unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return unexpected(AuditError::io(IoError::other("Not a regular file: " + path.string())));
    auto lock = GRELK_TRY(FileLock::take(fd, LOCK_SH));
    return scan_entries(fd, 0);
  }();
  if (!last) {
    ::close(fd);
    return unexpected(std::move(last).error());
  }
  return AuditLogger(std::move(path), std::move(clock), last->sequence, std::move(last->hash), fd, last->end);
}

Result<std::pair<std::uint64_t, std::string>, AuditError> AuditLogger::read_last_entry(
    const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::pair<std::uint64_t, std::string>(0, "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(io_error(errno));
  auto last = scan_entries(fd, 0);
  ::close(fd);
  if (!last) return unexpected(std::move(last).error());
  return std::pair<std::uint64_t, std::string>(last->sequence, std::move(last->hash));
}

Result<AuditLogger::EntrySearch, AuditError> AuditLogger::find_entry_since(std::int64_t offset,
                                                                          const AuditAction& action,
                                                                          std::optional<std::string_view> target,
                                                                          const UtcDateTime& since) const {
  auto file = file_->write();
  if (!file) return unexpected(poisoned());
  const int fd = (*file)->fd;
  auto file_lock = GRELK_TRY(FileLock::take(fd, LOCK_SH));
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(io_error(errno));
  // Measured on the file searched (and appended to): a log now shorter than
  // it was is another one, and the entry may stand anywhere in it.
  EntrySearch search;
  search.size = static_cast<std::int64_t>(st.st_size);
  search.shorter = offset < 0 || search.size < offset;
  GRELK_TRY_VOID(scan_entries(fd, search.shorter ? 0 : offset, [&](const AuditEntry& entry) {
    search.found = search.found || (entry.action == action &&
                                    entry.target == (target ? std::optional<std::string>(*target) : std::nullopt) &&
                                    entry.timestamp >= since);
  }));
  return search;
}

Result<AuditEntry, AuditError> AuditLogger::log(AuditAction action, std::string actor,
                                                std::optional<std::string> target, std::string_view details) const {
  auto sequence = sequence_->write();
  if (!sequence) return unexpected(poisoned());
  auto last_hash = last_hash_->write();
  if (!last_hash) return unexpected(poisoned());
  auto file = file_->write();
  if (!file) return unexpected(poisoned());
  const int fd = (*file)->fd;

  auto file_lock = GRELK_TRY(FileLock::take(fd, LOCK_EX));
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(io_error(errno));
  if (st.st_size != (*file)->synced_size) {
    // Another process appended (or the file was cut short): its last entry
    // is the one to chain to.
    const std::int64_t from = st.st_size < (*file)->synced_size ? 0 : (*file)->synced_size;
    LastEntry last = GRELK_TRY(scan_entries(fd, from));
    if (last.found) {
      **last_hash = std::move(last.hash);
      **sequence = std::max(**sequence, last.sequence);
    } else if (from == 0) {
      (**last_hash).clear();
    }
    (*file)->synced_size = last.end;
  }
  const std::int64_t size_before = (*file)->synced_size;

  AuditEntry entry;
  entry.sequence = ++**sequence;
  entry.previous_hash = **last_hash;
  entry.timestamp = clock_();
  entry.action = std::move(action);
  entry.actor = std::move(actor);
  entry.target = std::move(target);
  entry.result = AuditResult_::Success;
  entry.details = GRELK_TRY(canonical_details(details));
  entry.hash = GRELK_TRY(entry.compute_hash());
  std::string line = GRELK_TRY(entry.to_json());
  line.push_back('\n');
  if (line.size() > kMaxLineBytes) {
    return unexpected(AuditError::invalid_format("Entry longer than " + std::to_string(kMaxLineBytes) + " bytes"));
  }

  // A last line without its line feed (an append cut short by a crash) is
  // ended first, so that this entry does not run on from it.
  char last_byte = '\n';
  if (size_before > 0 && ::pread(fd, &last_byte, 1, size_before - 1) == 1 && last_byte != '\n') {
    line.insert(line.begin(), '\n');
  }
  if (auto written = core::write_all(fd, line); !written) {
    // Take back a partial line so that it cannot make the log unreadable.
    if (::ftruncate(fd, size_before) != 0 && ::fstat(fd, &st) == 0) {
      // The partial line stays: pass over it, and the next append starts a
      // new line after it.
      (*file)->synced_size = st.st_size;
    }
    return unexpected(AuditError::io(std::move(written).error()));
  }
  if (auto synced = core::sync_file_data(fd); !synced) return unexpected(AuditError::io(std::move(synced).error()));
  (*file)->synced_size = size_before + static_cast<std::int64_t>(line.size());
  **last_hash = entry.hash;
  return entry;
}

}  // namespace grelk::core
