#pragma once
// The reading side of backup archives: the members of a gzip-compressed tar
// stream held in memory. The tar headers are read here (the ustar and GNU
// forms, with pax and GNU long-name records) over zlib, whose allocation
// functions wipe: the members of a backup hold keys, and a library without
// an allocation hook would leave them in freed memory. Nothing here touches
// the file system; where members go is the caller's decision.

#include <zlib.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::common {

struct TarMember {
  enum class Type { File, Directory, Symlink, Hardlink, Other };
  std::string path;  // raw bytes as stored
  Type type = Type::Other;
  std::uint32_t mode = 0;  // the full mode word
  std::time_t mtime = 0;
  std::uint64_t size = 0;  // the content's length as the header states it
};

class TarGzReader {
 public:
  // `data` must outlive the reader. It must start with a gzip header.
  static Result<TarGzReader, IoError> open(ByteView data);
  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  ~TarGzReader();

  // The next member's header; false at the end of the archive, after which
  // the whole gzip stream has been checked (its CRC and length included).
  Result<bool, IoError> next(TarMember& member);
  // The whole content of the member last returned by next(), in wiped
  // memory allocated once at the size its header gives: members of a
  // backup hold keys. Empty for a member that is not a file.
  Result<SecretBytes, IoError> read_data();
  // The same into `out`, which must be exactly as long as the header says.
  Result<void, IoError> read_data_into(std::span<std::uint8_t> out);

 private:
  struct Stream;
  explicit TarGzReader(std::unique_ptr<Stream> stream);

  std::unique_ptr<Stream> stream_;
};

// Memory for the contents of many members, mapped in one piece, asked for
// huge pages, kept out of core dumps and wiped before it is unmapped. Tens
// of thousands of small members, each in a buffer of its own, cost more in
// allocations and page faults than in inflating them.
class ContentSlab {
 public:
  // Nothing when the memory cannot be mapped.
  static std::shared_ptr<ContentSlab> map(std::size_t capacity);
  ~ContentSlab();
  ContentSlab(const ContentSlab&) = delete;
  ContentSlab& operator=(const ContentSlab&) = delete;

  // `size` bytes not handed out before; nullptr when they do not fit.
  std::uint8_t* take(std::size_t size);

 private:
  ContentSlab(void* mapping, std::size_t mapped, std::uint8_t* base, std::size_t capacity)
      : mapping_(mapping), mapped_(mapped), base_(base), capacity_(capacity) {}

  void* mapping_;
  std::size_t mapped_;
  std::uint8_t* base_;  // the first huge-page boundary in the mapping
  std::size_t capacity_;
  std::size_t used_ = 0;
};

// A TarGzReader run on a thread of its own a few members ahead of its
// caller, so that inflating the next members overlaps what the caller does
// with the last. Every file's content is read with its header. A header may
// claim far more than the archive holds: contents are read only while the
// sum of their stated sizes stays within `content_budget`, and the member
// that would pass it comes without its content and ends the reading, as
// does a member whose content cannot be read.
class TarGzReadAhead {
 public:
  struct Item {
    TarMember member;
    // A file's whole content, empty for anything else, in memory that
    // `storage` keeps; the members read ahead share it.
    ByteView content;
    std::shared_ptr<const ContentSlab> storage;
    std::optional<IoError> content_error;  // why the content could not be read
    bool content_read = true;              // false: beyond the budget
  };

  TarGzReadAhead(TarGzReader reader, std::uint64_t content_budget);
  // Stops the reading thread; what it read ahead is dropped (wiped).
  ~TarGzReadAhead();
  TarGzReadAhead(const TarGzReadAhead&) = delete;
  TarGzReadAhead& operator=(const TarGzReadAhead&) = delete;

  // The next member in archive order; false at the end of the archive, or
  // after a member beyond the budget or whose content failed.
  Result<bool, IoError> next(Item& item);

 private:
  // Members pass between the threads in batches: a wake-up for each of
  // tens of thousands of small members would cost more than it overlaps.
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kDepth = 4 * kBatch;  // members read ahead at most
  static constexpr std::size_t kSlab = std::size_t{8} << 20;

  Result<bool, IoError> read_one(Item& item);
  void run();
  void read_ahead();

  TarGzReader reader_;
  std::uint64_t budget_left_;
  std::shared_ptr<ContentSlab> slab_;  // where the next contents go
  bool finished_ = false;              // nothing more is read
  std::deque<Item> taken_;             // the caller's side of the last batch

  std::mutex mutex_;
  std::condition_variable changed_;  // a batch queued or taken, the end, a stop
  std::deque<Item> queued_;
  std::optional<Result<void, IoError>> end_;  // set by the reading side when it stops
  bool stopping_ = false;
  bool out_of_memory_ = false;  // the reading side stopped for want of memory
  bool inline_ = false;  // no thread could be started: read on the caller's

  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace grelk::common
