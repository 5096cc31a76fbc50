#include "common/archive_reader.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/zlib_memory.h"

namespace grelk::common {
namespace {

constexpr std::size_t kBlock = 512;
constexpr int kGzipOnly = 15 + 16;  // a 32 KiB window, gzip wrapper only
// Deflate turns at most 1032 bytes out of one byte in; a little more for
// what inflate holds back between calls. A header claiming more than this
// over what input is left is refused before anything is allocated for it.
constexpr std::uint64_t kMostInflatedPerByte = 1032;
constexpr std::uint64_t kInflateSlack = 1 << 16;
// The pax and GNU records before one member, and the size of each: a real
// archive has one or two short ones, an endless chain is refused.
constexpr int kMostRecordsPerMember = 8;
constexpr std::uint64_t kLargestRecord = 1 << 20;

IoError fail(std::string text) { return IoError::other("tar: " + std::move(text)); }

// The text of a field up to its first NUL.
std::string_view field_text(const std::uint8_t* field, std::size_t width) {
  const auto* text = reinterpret_cast<const char*>(field);
  return std::string_view(text, ::strnlen(text, width));
}

// A numeric header field: octal digits, possibly after spaces and ended by a
// space or NUL, or the GNU base-256 form for values that do not fit (first
// byte 0x80). Nothing for a field that is neither, or negative.
std::optional<std::uint64_t> number_field(const std::uint8_t* field, std::size_t width) {
  if (field[0] == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < width; ++i) {
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      value = (value << 8) | field[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != 0) return std::nullopt;
  }
  // A field left all blank (some writers do so for a time) reads as 0.
  (void)digits;
  return value;
}

// The header's checksum: the sum of its bytes with the checksum field read
// as spaces, as unsigned bytes or, as some old writers did, signed ones.
bool checksum_matches(const std::array<std::uint8_t, kBlock>& h) {
  const auto stored = number_field(&h[148], 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t b = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(const std::array<std::uint8_t, kBlock>& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

bool decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// What pax and GNU records say about the member that follows them.
struct Extended {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<std::time_t> mtime;
};

// The records of a pax header: "<length> <key>=<value>\n", the length
// counting the whole record. Keys other than path, size and mtime do not
// change how the member is read.
Result<void, IoError> read_pax(std::string_view text, Extended* into) {
  while (!text.empty()) {
    const auto space = text.find(' ');
    std::uint64_t length = 0;
    if (space == std::string_view::npos || !decimal(text.substr(0, space), length) || length <= space + 1 ||
        length > text.size() || text[length - 1] != '\n') {
      return unexpected(fail("malformed pax record"));
    }
    const std::string_view record = text.substr(space + 1, length - space - 2);
    text.remove_prefix(length);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return unexpected(fail("malformed pax record"));
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key.starts_with("GNU.sparse.")) return unexpected(fail("sparse members are not supported"));
    if (into == nullptr) continue;
    if (key == "path") {
      into->path = std::string(value);
    } else if (key == "size") {
      std::uint64_t size = 0;
      if (!decimal(value, size)) return unexpected(fail("pax size out of range: " + std::string(value)));
      into->size = size;
    } else if (key == "mtime") {
      // Seconds, possibly negative and with a fraction, which is dropped.
      std::string_view whole = value.substr(0, value.find('.'));
      const bool negative = whole.starts_with('-');
      if (negative) whole.remove_prefix(1);
      std::uint64_t seconds = 0;
      const std::string_view fraction = value.substr(std::min(value.size(), value.find('.')));
      if (!decimal(whole, seconds) || seconds > std::uint64_t{std::numeric_limits<std::time_t>::max()} ||
          (!fraction.empty() &&
           (fraction.size() < 2 || fraction.find_first_not_of("0123456789", 1) != std::string_view::npos))) {
        return unexpected(fail("pax mtime out of range: " + std::string(value)));
      }
      into->mtime = negative ? -static_cast<std::time_t>(seconds) : static_cast<std::time_t>(seconds);
    }
  }
  return {};
}

}  // namespace

struct TarGzReader::Stream {
  z_stream z{};
  bool z_live = false;
  ByteView input;
  std::size_t fed = 0;  // input handed to zlib so far
  bool ended = false;   // the end of the archive has been read and checked
  bool first_block = true;
  std::string member_path;
  bool data_pending = false;       // the member's content is still to be read
  std::uint64_t data_size = 0;     // the length of that content
  std::uint64_t skip = 0;          // bytes before the next header
  std::array<std::uint8_t, kBlock> block{};
  std::array<std::uint8_t, 1 << 14> scratch{};  // content skipped over

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (z_live) inflateEnd(&z);
    OPENSSL_cleanse(scratch.data(), scratch.size());
    OPENSSL_cleanse(block.data(), block.size());
  }

  std::uint64_t input_left() const { return (input.size() - fed) + z.avail_in; }

  // Hands zlib the next piece of input when it has used what it had.
  void feed() {
    if (z.avail_in != 0 || fed == input.size()) return;
    const std::size_t piece = std::min<std::size_t>(input.size() - fed, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<Bytef*>(input.data() + fed);
    z.avail_in = static_cast<uInt>(piece);
    fed += piece;
  }

  // Inflates exactly `size` bytes into `out`; `what` names them in the
  // error when the stream ends first.
  Result<void, IoError> inflate_exact(std::uint8_t* out, std::uint64_t size, const std::string& what) {
    while (size > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::numeric_limits<uInt>::max()));
      z.next_out = out;
      z.avail_out = static_cast<uInt>(piece);
      while (z.avail_out != 0) {
        feed();
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          if (z.avail_out == 0) break;
          GRELK_TRY_VOID(next_gzip_member(what));
          continue;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == input.size()) {
          return unexpected(fail("archive truncated in " + what));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return unexpected(zlib_error(rc));
      }
      out += piece;
      size -= piece;
    }
    return {};
  }

  // After the end of one gzip member, the next one (as gzip itself reads
  // members one after another); the end of the input here is a truncation.
  Result<void, IoError> next_gzip_member(const std::string& what) {
    feed();
    if (z.avail_in == 0) return unexpected(fail("archive truncated in " + what));
    if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
      return unexpected(IoError::other("gzip: trailing bytes after the compressed data"));
    }
    if (inflateReset(&z) != Z_OK) return unexpected(IoError::other("gzip: reset failed"));
    return {};
  }

  IoError zlib_error(int rc) const {
    if (rc == Z_MEM_ERROR) return IoError::other("gzip: out of memory");
    return IoError::other(std::string("gzip: ") + (z.msg ? z.msg : zError(rc)));
  }

  Result<void, IoError> skip_bytes(std::uint64_t size, const std::string& what) {
    while (size > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, scratch.size()));
      GRELK_TRY_VOID(inflate_exact(scratch.data(), piece, what));
      size -= piece;
    }
    return {};
  }

  // Past the end blocks: the rest of the stream (a writer pads to its record
  // size) is inflated so that the gzip trailer, CRC and length, is checked
  // and no trailing bytes go unnoticed.
  Result<void, IoError> finish() {
    for (;;) {
      feed();
      z.next_out = scratch.data();
      z.avail_out = static_cast<uInt>(scratch.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        feed();
        if (z.avail_in == 0) return {};
        GRELK_TRY_VOID(next_gzip_member("the end of the archive"));
        continue;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == input.size()) {
        return unexpected(fail("archive truncated after its end blocks"));
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return unexpected(zlib_error(rc));
    }
  }

  // Reads the content of a pax or GNU record of `size` bytes.
  Result<std::string, IoError> record(std::uint64_t size) {
    if (size > kLargestRecord) return unexpected(fail("extended header too large: " + std::to_string(size) + " bytes"));
    std::string text(static_cast<std::size_t>(size), '\0');
    GRELK_TRY_VOID(inflate_exact(reinterpret_cast<std::uint8_t*>(text.data()), size, "an extended header"));
    GRELK_TRY_VOID(skip_bytes((kBlock - size % kBlock) % kBlock, "an extended header"));
    return text;
  }
};

TarGzReader::TarGzReader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader, IoError> TarGzReader::open(ByteView data) {
  // A backup archive is exactly one gzip layer over the tar stream: the
  // deflate method, no other wrapper.
  if (data.size() < 3 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8) {
    return unexpected(IoError::other("invalid gzip header"));
  }
  auto stream = std::make_unique<Stream>();
  use_wiping_allocation(stream->z);
  const int rc = inflateInit2(&stream->z, kGzipOnly);
  if (rc != Z_OK) return unexpected(stream->zlib_error(rc));
  stream->z_live = true;
  stream->input = data;
  return TarGzReader(std::move(stream));
}

Result<bool, IoError> TarGzReader::next(TarMember& member) {
  Stream& s = *stream_;
  if (s.ended) return false;
  GRELK_TRY_VOID(s.skip_bytes(s.skip, s.member_path));
  s.skip = 0;
  s.data_pending = false;

  Extended extended;
  for (int records = 0;; ++records) {
    auto read = s.inflate_exact(s.block.data(), kBlock, "a header");
    const auto& h = s.block;
    if (s.first_block) {
      s.first_block = false;
      // A tar stream inside another gzip layer (which may be shorter than a block).
      if (h[0] == 0x1f && h[1] == 0x8b) return unexpected(IoError::other("invalid gzip header"));
    }
    if (!read) return unexpected(read.error());
    if (all_zero(h)) {
      if (records != 0) return unexpected(fail("archive ends after an extended header"));
      GRELK_TRY_VOID(s.finish());
      s.ended = true;
      return false;
    }
    if (!checksum_matches(h)) return unexpected(fail("header checksum mismatch"));
    const std::string_view magic(reinterpret_cast<const char*>(&h[257]), 8);
    const bool posix = magic == std::string_view("ustar\0" "00", 8);
    if (!posix && magic != std::string_view("ustar  \0", 8)) return unexpected(fail("header of unknown format"));

    const auto mode = number_field(&h[100], 8);
    const auto size = number_field(&h[124], 12);
    const auto mtime = number_field(&h[136], 12);
    if (!mode || !size || !mtime || *mode > 07777777 ||
        *mtime > std::uint64_t{std::numeric_limits<std::time_t>::max()}) {
      return unexpected(fail("header field out of range"));
    }
    const char type = static_cast<char>(h[156]);
    const bool extension = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    const std::uint64_t stated = extension ? *size : extended.size.value_or(*size);
    if (stated > s.input_left() * kMostInflatedPerByte + kInflateSlack) {
      return unexpected(fail("member size " + std::to_string(stated) + " is beyond the end of the archive"));
    }

    if (extension) {
      if (records + 1 >= kMostRecordsPerMember) return unexpected(fail("too many extended headers for one member"));
      const std::string text = GRELK_TRY(s.record(*size));
      if (type == 'x' || type == 'g') {
        // A global header's records are checked but change no member.
        GRELK_TRY_VOID(read_pax(text, type == 'x' ? &extended : nullptr));
      } else if (type == 'L') {
        extended.path = std::string(text.c_str());
      }
      continue;
    }
    if (type == 'S') return unexpected(fail("sparse members are not supported"));

    std::string path;
    if (extended.path) {
      path = std::move(*extended.path);
    } else {
      // The POSIX form may split a long name: the prefix field, a slash,
      // then the name. The GNU form keeps other fields there.
      const std::string_view prefix = posix ? field_text(&h[345], 155) : std::string_view();
      if (!prefix.empty()) path.append(prefix).push_back('/');
      path.append(field_text(&h[0], 100));
    }

    std::uint32_t file_type = 0;
    bool has_data = true;
    switch (type) {
      case '0': case '\0': case '7':
        member.type = TarMember::Type::File;
        file_type = S_IFREG;
        break;
      case '1': member.type = TarMember::Type::Hardlink; file_type = S_IFREG; has_data = false; break;
      case '2': member.type = TarMember::Type::Symlink; file_type = S_IFLNK; has_data = false; break;
      case '5': member.type = TarMember::Type::Directory; file_type = S_IFDIR; has_data = false; break;
      case '3': member.type = TarMember::Type::Other; file_type = S_IFCHR; has_data = false; break;
      case '4': member.type = TarMember::Type::Other; file_type = S_IFBLK; has_data = false; break;
      case '6': member.type = TarMember::Type::Other; file_type = S_IFIFO; has_data = false; break;
      default: member.type = TarMember::Type::Other; break;  // content skipped by its size
    }
    member.path = std::move(path);
    member.mode = file_type | static_cast<std::uint32_t>(*mode & 07777);
    member.mtime = extended.mtime.value_or(static_cast<std::time_t>(*mtime));
    member.size = has_data ? stated : 0;
    s.member_path = member.path;
    s.data_pending = member.type == TarMember::Type::File;
    s.data_size = member.size;
    s.skip = member.size + (kBlock - member.size % kBlock) % kBlock;
    return true;
  }
}

Result<SecretBytes, IoError> TarGzReader::read_data() {
  Stream& s = *stream_;
  if (!s.data_pending) return SecretBytes();
  const std::uint64_t size = s.data_size;
  if (size > std::numeric_limits<std::size_t>::max()) return unexpected(fail("member too large: " + s.member_path));
  // One block of the stated size, filled straight from the inflater.
  SecretBytes out(static_cast<std::size_t>(size));
  GRELK_TRY_VOID(read_data_into({out.data(), out.size()}));
  return out;
}

Result<void, IoError> TarGzReader::read_data_into(std::span<std::uint8_t> out) {
  Stream& s = *stream_;
  if (!s.data_pending && out.empty()) return {};
  if (!s.data_pending || out.size() != s.data_size) {
    return unexpected(fail("content asked for at another size than its header's: " + s.member_path));
  }
  s.data_pending = false;
  GRELK_TRY_VOID(s.inflate_exact(out.data(), out.size(), s.member_path));
  s.skip -= out.size();
  return {};
}

std::shared_ptr<ContentSlab> ContentSlab::map(std::size_t capacity) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (capacity > std::numeric_limits<std::size_t>::max() / 2 - kHugePage) return nullptr;
  const std::size_t whole = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t mapped = whole + kHugePage;
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* base = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(mapping) + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1});
  // Advice only: without it the pages come one by one and may be dumped.
  (void)::madvise(base, whole, MADV_HUGEPAGE);
  (void)::madvise(mapping, mapped, MADV_DONTDUMP);
  return std::shared_ptr<ContentSlab>(new ContentSlab(mapping, mapped, base, capacity));
}

ContentSlab::~ContentSlab() {
  // Only what was handed out can have been written, and only pages in
  // memory hold anything: a member cut short leaves most of what it was
  // given untouched, which wiping would first bring into memory.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPagesAtOnce = 4096;
  unsigned char resident[kPagesAtOnce];
  for (std::size_t at = 0; at < used_;) {
    const std::size_t length = std::min(used_ - at, kPagesAtOnce * page);
    const std::size_t pages = (length + page - 1) / page;
    if (::mincore(base_ + at, pages * page, resident) != 0) {
      OPENSSL_cleanse(base_ + at, length);
    } else {
      for (std::size_t i = 0; i < pages; ++i) {
        if (resident[i] & 1) OPENSSL_cleanse(base_ + at + i * page, std::min(page, length - i * page));
      }
    }
    at += length;
  }
  ::munmap(mapping_, mapped_);
}

std::uint8_t* ContentSlab::take(std::size_t size) {
  if (size > capacity_ - used_) return nullptr;
  std::uint8_t* at = base_ + used_;
  used_ += size;
  return at;
}

TarGzReadAhead::TarGzReadAhead(TarGzReader reader, std::uint64_t content_budget)
    : reader_(std::move(reader)), budget_left_(content_budget) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    inline_ = true;
  }
}

TarGzReadAhead::~TarGzReadAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<bool, IoError> TarGzReadAhead::read_one(Item& item) {
  if (finished_) return false;
  auto more = reader_.next(item.member);
  if (!more || !*more) {
    finished_ = true;
    return more;
  }
  item.content = {};
  item.storage.reset();
  item.content_error.reset();
  item.content_read = true;
  const std::uint64_t size = item.member.type == TarMember::Type::File ? item.member.size : 0;
  if (size > budget_left_) {
    item.content_read = false;
    finished_ = true;
    return true;
  }
  budget_left_ -= size;
  if (size == 0) return true;
  std::uint8_t* at = nullptr;
  if (size <= std::numeric_limits<std::size_t>::max()) {
    at = slab_ ? slab_->take(static_cast<std::size_t>(size)) : nullptr;
    if (at == nullptr) {
      slab_ = ContentSlab::map(std::max(kSlab, static_cast<std::size_t>(size)));
      if (slab_) at = slab_->take(static_cast<std::size_t>(size));
    }
  }
  if (at == nullptr) {
    item.content_error = IoError(ENOMEM);
    finished_ = true;
    return true;
  }
  const std::span<std::uint8_t> out(at, static_cast<std::size_t>(size));
  if (auto read = reader_.read_data_into(out); !read) {
    item.content_error = read.error();
    finished_ = true;
    return true;
  }
  item.content = ByteView(out.data(), out.size());
  item.storage = slab_;
  return true;
}

void TarGzReadAhead::run() {
  // An exception would end the program here: memory that cannot be had
  // ends the reading instead, and the caller gets the error.
  try {
    read_ahead();
  } catch (const std::bad_alloc&) {
    {
      const std::lock_guard lock(mutex_);
      out_of_memory_ = true;
    }
    changed_.notify_all();
  }
}

void TarGzReadAhead::read_ahead() {
  for (;;) {
    Item item;
    auto more = read_one(item);
    std::unique_lock lock(mutex_);
    if (!more || !*more) {
      end_ = more ? Result<void, IoError>() : Result<void, IoError>(unexpected(more.error()));
      lock.unlock();
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return queued_.size() < kDepth || stopping_; });
    if (stopping_) return;
    queued_.push_back(std::move(item));
    const bool batch = queued_.size() % kBatch == 0;
    lock.unlock();
    if (batch) changed_.notify_all();
  }
}

Result<bool, IoError> TarGzReadAhead::next(Item& item) {
  if (inline_) return read_one(item);
  if (taken_.empty()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.size() >= kBatch || end_ || out_of_memory_; });
    taken_.swap(queued_);
    const bool out_of_memory = out_of_memory_;
    lock.unlock();
    changed_.notify_all();
    if (taken_.empty()) {
      if (out_of_memory) return unexpected(IoError(ENOMEM));
      if (!*end_) return unexpected(end_->error());
      return false;
    }
  }
  item = std::move(taken_.front());
  taken_.pop_front();
  return true;
}

}  // namespace grelk::common
