#pragma once
// The audit log file: JSON lines chained by SHA-256, appended one entry at a
// time. Copies of a logger share its sequence, last hash and file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/audit/audit_entry.h"
#include "core/audit/audit_error.h"
#include "core/audit/poison_lock.h"
#include "core/result.h"

namespace grelk::core {

class AuditLogger {
 public:
  using Clock = std::function<UtcDateTime()>;

  // The longest line an entry may take (its line feed included): log()
  // refuses a longer entry, so a reader takes a longer line for a damaged
  // one without holding more of it than this.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

  // Opens (creating, mode 0644 before the umask: never writable by others,
  // who could rewrite the chain) the log for reading and appending and
  // continues the sequence and chain of its last entry. `clock` stamps the
  // entries; the UTC system clock when empty.
  static Result<AuditLogger, AuditError> open(std::filesystem::path path, Clock clock = {});
  // The same with the log already open for reading and appending as `fd`,
  // which the logger takes over (and closes, on failure too); `path` names it.
  // Anything but a regular file is refused: what is written to a device or
  // a pipe is no log anyone reads back.
  static Result<AuditLogger, AuditError> open_descriptor(int fd, std::filesystem::path path, Clock clock = {});

  // The sequence and hash of the last entry in the file; (0, "") when the
  // file cannot be examined (missing) or holds no entry. Every non-blank
  // line must be an entry; the chain itself is not checked.
  static Result<std::pair<std::uint64_t, std::string>, AuditError> read_last_entry(
      const std::filesystem::path& path);

  // Appends one entry with result Success and returns it. `details` is JSON
  // text, written in its canonical form. A number taken by a failed call is
  // not reused; the next entry chains to the last one in the file.
  Result<AuditEntry, AuditError> log(AuditAction action, std::string actor, std::optional<std::string> target,
                                     std::string_view details) const;

  // What find_entry_since found, in the file the logger appends to.
  struct EntrySearch {
    bool found = false;
    // The file was shorter than the offset given: not the log the offset
    // was taken from (moved, replaced or cut), so the whole of it was
    // searched. `size` is its size then.
    bool shorter = false;
    std::int64_t size = 0;
  };

  // Whether an entry that begins at or after byte `offset` of the log has
  // this action and target and is dated at or after `since`: the entry an
  // earlier process appended for a change made at `since`, whoever it names
  // as actor. A log now shorter than `offset` is searched from its start.
  Result<EntrySearch, AuditError> find_entry_since(std::int64_t offset, const AuditAction& action,
                                                   std::optional<std::string_view> target,
                                                   const UtcDateTime& since) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct LogFile {
    explicit LogFile(int fd, std::int64_t synced_size) : fd(fd), synced_size(synced_size) {}
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();
    int fd;
    // The size of the file when sequence and last hash were last brought in
    // line with it: a larger file has entries of another process.
    std::int64_t synced_size;
  };

  AuditLogger(std::filesystem::path path, Clock clock, std::uint64_t sequence, std::string last_hash, int fd,
              std::int64_t synced_size);

  // Locks are always taken in this order: sequence, last hash, file.
  std::filesystem::path path_;
  std::shared_ptr<PoisonLock<std::uint64_t>> sequence_;
  std::shared_ptr<PoisonLock<std::string>> last_hash_;
  std::shared_ptr<PoisonLock<LogFile>> file_;
  Clock clock_;
};

}  // namespace grelk::core
