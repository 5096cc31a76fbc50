#include "common/archive_reader.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/tar_header.h"
#include "common/zlib_memory.h"
#include "core/threads.h"

namespace grelk::common {
namespace {

constexpr std::size_t kBlock = 512;
constexpr int kGzipOnly = 15 + 16;  // a 32 KiB window, gzip wrapper only
// Deflate turns at most 1032 bytes out of one byte in; a little more for
// what inflate holds back between calls. A header claiming more than this
// over what input is left is refused before anything is allocated for it.
constexpr std::uint64_t kMostInflatedPerByte = 1032;
constexpr std::uint64_t kInflateSlack = 1 << 16;
// The pieces a member read whole is gathered in: larger than the size from
// which the allocator always maps memory of its own (32 MiB), so that each
// goes back to the system as soon as it is freed.
constexpr std::size_t kWholePiece = (std::size_t{32} << 20) + 4096;
// The pax and GNU records before one member, and the size of each: a real
// archive has one or two short ones, an endless chain is refused.
constexpr int kMostRecordsPerMember = 8;
constexpr std::uint64_t kLargestRecord = 1 << 20;

IoError fail(std::string text) { return IoError::other("tar: " + std::move(text)); }

// A name field without the NULs that pad it: a NUL with more of the name
// after it stays, so that the name is refused rather than cut there.
std::string_view name_field(const tar::Block& h, tar::Field name) {
  const std::uint8_t* field = name.in(h);
  std::size_t width = name.width;
  while (width > 0 && field[width - 1] == 0) --width;
  return std::string_view(reinterpret_cast<const char*>(field), width);
}

// A GNU long name without the NULs that end it, as above.
std::string without_padding(std::string text) {
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

// A numeric header field: octal digits, possibly after spaces and ended by a
// space or NUL, or the GNU base-256 form for values that do not fit (first
// byte 0x80). Nothing for a field that is neither, or negative.
std::optional<std::uint64_t> number_field(const tar::Block& h, tar::Field number) {
  const std::uint8_t* field = number.in(h);
  const std::size_t width = number.width;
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
  const auto stored = number_field(h, tar::kChksum);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t b = (i >= tar::kChksum.offset && i < tar::kChksum.end()) ? ' ' : h[i];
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

IoError zlib_error(const z_stream& z, int rc) {
  if (rc == Z_MEM_ERROR) return IoError(ENOMEM);
  return IoError::other(std::string("gzip: ") + (z.msg ? z.msg : zError(rc)));
}

// A stretch of the inflated stream, and how the stream goes on after it.
struct Piece {
  enum class After { More, End, Truncated, Failed };
  static constexpr std::size_t kCapacity = std::size_t{256} << 10;  // whole tar blocks

  SecretBytes bytes{kCapacity};
  std::size_t size = 0;
  After after = After::More;
  std::optional<IoError> error;  // what stopped the stream (Failed)
  std::uint64_t input_left = 0;  // compressed bytes not yet inflated after it
};

// The gzip layer: members one after another (as gzip itself reads them),
// up to the end of the input.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (live_) inflateEnd(&z_);
  }

  Result<void, IoError> open(ByteView input) {
    use_wiping_allocation(z_);
    const int rc = inflateInit2(&z_, kGzipOnly);
    if (rc != Z_OK) return unexpected(zlib_error(z_, rc));
    live_ = true;
    input_ = input;
    return {};
  }

  std::uint64_t input_left() const { return (input_.size() - fed_) + z_.avail_in; }

  // Fills `piece` whole, or up to where the stream ends or fails. Every
  // piece but the last of the stream is full, so tar blocks never straddle two.
  void fill(Piece& piece) {
    piece.size = 0;
    piece.after = after_;
    piece.error = error_;
    while (after_ == Piece::After::More && piece.size < piece.bytes.size()) {
      feed();
      z_.next_out = piece.bytes.data() + piece.size;
      z_.avail_out = static_cast<uInt>(piece.bytes.size() - piece.size);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      piece.size = piece.bytes.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        feed();
        if (z_.avail_in == 0) {
          after_ = Piece::After::End;
        } else if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
          stop(IoError::other("gzip: trailing bytes after the compressed data"));
        } else if (inflateReset(&z_) != Z_OK) {
          stop(IoError::other("gzip: reset failed"));
        }
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && fed_ == input_.size()) {
        after_ = Piece::After::Truncated;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        stop(zlib_error(z_, rc));
      }
    }
    piece.after = after_;
    piece.error = error_;
    piece.input_left = input_left();
  }

 private:
  // Hands zlib the next piece of input when it has used what it had.
  void feed() {
    if (z_.avail_in != 0 || fed_ == input_.size()) return;
    const std::size_t piece = std::min<std::size_t>(input_.size() - fed_, std::numeric_limits<uInt>::max());
    z_.next_in = const_cast<Bytef*>(input_.data() + fed_);
    z_.avail_in = static_cast<uInt>(piece);
    fed_ += piece;
  }
  void stop(IoError error) {
    after_ = Piece::After::Failed;
    error_ = std::move(error);
  }

  z_stream z_{};
  bool live_ = false;
  ByteView input_;
  std::size_t fed_ = 0;  // input handed to zlib so far
  Piece::After after_ = Piece::After::More;
  std::optional<IoError> error_;
};

// The inflated stream as the tar layer reads it, piece by piece. Inflated
// ahead, the pieces go round between the two threads: the helper fills the
// free ones in order, the reader takes them in that order and gives each
// back once it moves on. The pieces are made before the thread starts, so
// the thread allocates nothing of its own.
class InflatedStream {
 public:
  InflatedStream() = default;
  InflatedStream(const InflatedStream&) = delete;
  InflatedStream& operator=(const InflatedStream&) = delete;
  ~InflatedStream() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Result<void, IoError> open(ByteView input, Inflation inflation) {
    GRELK_TRY_VOID(inflater_.open(input));
    input_size_ = input.size();
    pieces_.resize(inflation == Inflation::Ahead ? kPiecesAhead : 1);
    if (inflation == Inflation::Ahead) {
      for (auto& piece : pieces_) free_.push_back(&piece);
      if (auto started = core::start_thread([this] { inflate_ahead(); })) {
        thread_ = std::move(*started);
      } else {
        free_.clear();  // no thread: inflated here, in the first piece
      }
    }
    return {};
  }

  // The next 1 to `most` bytes; `what` names them when the stream ends first.
  Result<ByteView, IoError> take(std::uint64_t most, const std::string& what) {
    while (current_ == nullptr || at_ == current_->size) {
      if (current_ != nullptr && current_->after != Piece::After::More) {
        if (current_->after == Piece::After::Failed) return unexpected(*current_->error);
        return unexpected(fail("archive truncated in " + what));
      }
      advance();
    }
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(most, current_->size - at_));
    const ByteView out(current_->bytes.data() + at_, size);
    at_ += size;
    return out;
  }

  // Exactly `size` bytes into `out`; on a failure, `out` holds what came.
  Result<void, IoError> read_exact(std::uint8_t* out, std::size_t size, const std::string& what) {
    while (size > 0) {
      const ByteView piece = GRELK_TRY(take(size, what));
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
      size -= piece.size();
    }
    return {};
  }

  // Past the end blocks: the rest of the stream (a writer pads to its record
  // size) is inflated so that the gzip trailer, CRC and length, is checked
  // and no trailing bytes go unnoticed.
  Result<void, IoError> finish() {
    for (;;) {
      if (current_ != nullptr) {
        at_ = current_->size;
        switch (current_->after) {
          case Piece::After::More: break;
          case Piece::After::End: return {};
          case Piece::After::Truncated: return unexpected(fail("archive truncated after its end blocks"));
          case Piece::After::Failed: return unexpected(*current_->error);
        }
      }
      advance();
    }
  }

  // What the stream holds without inflation multiplying it: what is
  // inflated and not yet taken, and the input left as it stands.
  std::uint64_t held_left() const {
    const std::uint64_t pending = current_ != nullptr ? current_->size - at_ : 0;
    return pending + (current_ != nullptr ? current_->input_left : input_size_);
  }

  // The most the stream can still give: what is inflated and not yet taken,
  // and what deflate can make of the input left.
  std::uint64_t most_left() const {
    const std::uint64_t pending = current_ != nullptr ? current_->size - at_ : 0;
    const std::uint64_t input = current_ != nullptr ? current_->input_left : input_size_;
    return pending + input * kMostInflatedPerByte + kInflateSlack;
  }

 private:
  static constexpr std::size_t kPiecesAhead = 8;

  // Moves to the next piece, giving the one read back to the helper.
  void advance() {
    if (!thread_.joinable()) {
      current_ = &pieces_.front();
      at_ = 0;
      inflater_.fill(*current_);
      return;
    }
    std::unique_lock lock(mutex_);
    if (current_ != nullptr) {
      free_.push_back(current_);
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !filled_.empty(); });
    current_ = filled_.front();
    filled_.pop_front();
    at_ = 0;
  }

  void inflate_ahead() {
    for (;;) {
      Piece* piece = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
        if (stopping_) return;
        piece = free_.front();
        free_.pop_front();
      }
      try {
        inflater_.fill(*piece);
      } catch (const std::bad_alloc&) {
        // The text of a zlib error could not be had: the reading ends here
        // as out of memory, told by an error that needs no allocation.
        piece->after = Piece::After::Failed;
        piece->error.emplace(ENOMEM);
      }
      {
        const std::lock_guard lock(mutex_);
        filled_.push_back(piece);
      }
      changed_.notify_all();
      if (piece->after != Piece::After::More) return;
    }
  }

  Inflater inflater_;  // the helper's alone while it runs
  std::uint64_t input_size_ = 0;
  std::vector<Piece> pieces_;
  Piece* current_ = nullptr;  // the reader's piece
  std::size_t at_ = 0;        // what of it is taken

  std::mutex mutex_;
  std::condition_variable changed_;  // a piece filled or given back, a stop
  std::deque<Piece*> free_;
  std::deque<Piece*> filled_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct TarGzReader::Stream {
  InflatedStream inflated;
  bool ended = false;  // the end of the archive has been read and checked
  bool first_block = true;
  std::string member_path;
  bool data_pending = false;   // the member's content is not read at all yet
  std::uint64_t data_left = 0;  // what of it is left to read
  std::uint64_t skip = 0;       // bytes before the next header
  std::array<std::uint8_t, kBlock> block{};

  Result<void, IoError> skip_bytes(std::uint64_t size, const std::string& what) {
    while (size > 0) size -= GRELK_TRY(inflated.take(size, what)).size();
    return {};
  }

  // Reads the content of a pax or GNU record of `size` bytes.
  Result<std::string, IoError> record(std::uint64_t size) {
    if (size > kLargestRecord) return unexpected(fail("extended header too large: " + std::to_string(size) + " bytes"));
    std::string text(static_cast<std::size_t>(size), '\0');
    GRELK_TRY_VOID(inflated.read_exact(reinterpret_cast<std::uint8_t*>(text.data()), text.size(), "an extended header"));
    GRELK_TRY_VOID(skip_bytes((kBlock - size % kBlock) % kBlock, "an extended header"));
    return text;
  }
};

TarGzReader::TarGzReader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader, IoError> TarGzReader::open(ByteView data, Inflation inflation) {
  // A backup archive is exactly one gzip layer over the tar stream: the
  // deflate method, no other wrapper.
  if (data.size() < 3 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8) {
    return unexpected(IoError::other("invalid gzip header"));
  }
  auto stream = std::make_unique<Stream>();
  GRELK_TRY_VOID(stream->inflated.open(data, inflation));
  return TarGzReader(std::move(stream));
}

Result<bool, IoError> TarGzReader::next(TarMember& member) {
  Stream& s = *stream_;
  if (s.ended) return false;
  GRELK_TRY_VOID(s.skip_bytes(s.skip, s.member_path));
  s.skip = 0;
  s.data_pending = false;
  s.data_left = 0;

  Extended extended;
  for (int records = 0;; ++records) {
    s.block.fill(0);
    auto read = s.inflated.read_exact(s.block.data(), kBlock, "a header");
    const auto& h = s.block;
    if (s.first_block) {
      s.first_block = false;
      // A tar stream inside another gzip layer (which may be shorter than a block).
      if (h[0] == 0x1f && h[1] == 0x8b) return unexpected(IoError::other("invalid gzip header"));
    }
    if (!read) return unexpected(read.error());
    if (all_zero(h)) {
      if (records != 0) return unexpected(fail("archive ends after an extended header"));
      GRELK_TRY_VOID(s.inflated.finish());
      s.ended = true;
      return false;
    }
    if (!checksum_matches(h)) return unexpected(fail("header checksum mismatch"));
    // The magic and version fields together: "ustar\0" "00" or GNU's "ustar  \0".
    const std::string_view magic(reinterpret_cast<const char*>(tar::kMagic.in(h)),
                                 tar::kMagic.width + tar::kVersion.width);
    const bool posix = magic == std::string_view("ustar\0" "00", 8);
    if (!posix && magic != std::string_view("ustar  \0", 8)) return unexpected(fail("header of unknown format"));

    const auto mode = number_field(h, tar::kMode);
    const auto size = number_field(h, tar::kSize);
    const auto mtime = number_field(h, tar::kModTime);
    if (!mode || !size || !mtime || *mode > 07777777 ||
        *mtime > std::uint64_t{std::numeric_limits<std::time_t>::max()}) {
      return unexpected(fail("header field out of range"));
    }
    const char type = static_cast<char>(h[tar::kTypeFlag.offset]);
    const bool extension = type == 'x' || type == 'g' || type == 'L' || type == 'K';
    const std::uint64_t stated = extension ? *size : extended.size.value_or(*size);
    if (stated > s.inflated.most_left()) {
      return unexpected(fail("member size " + std::to_string(stated) + " is beyond the end of the archive"));
    }

    if (extension) {
      if (records + 1 >= kMostRecordsPerMember) return unexpected(fail("too many extended headers for one member"));
      std::string text = GRELK_TRY(s.record(*size));
      if (type == 'x' || type == 'g') {
        // A global header's records are checked but change no member.
        GRELK_TRY_VOID(read_pax(text, type == 'x' ? &extended : nullptr));
      } else if (type == 'L') {
        extended.path = without_padding(std::move(text));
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
      const std::string_view prefix = posix ? name_field(h, tar::kPrefix) : std::string_view();
      if (!prefix.empty()) path.append(prefix).push_back('/');
      path.append(name_field(h, tar::kName));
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
    s.data_left = s.data_pending ? member.size : 0;
    s.skip = member.size + (kBlock - member.size % kBlock) % kBlock;
    return true;
  }
}

Result<SecretBytes, IoError> TarGzReader::read_data(std::size_t room) {
  Stream& s = *stream_;
  if (!s.data_pending) return SecretBytes();
  if (s.data_left > std::numeric_limits<std::size_t>::max() - room) {
    return unexpected(fail("member too large: " + s.member_path));
  }
  // The memory follows the bytes as they come, never what the header
  // claims before they do: a damaged or hostile header would otherwise cost
  // its claim in memory, and be told as out of memory rather than as cut
  // short. What the input itself holds is taken at once: a member that is
  // already compressed (the data archive) fills it in one go.
  const auto stated = static_cast<std::size_t>(s.data_left);
  auto fill = [&](SecretBytes& out, std::size_t size) -> Result<void, IoError> {
    while (out.size() < size) out.append(GRELK_TRY(s.inflated.take(size - out.size(), s.member_path)));
    return {};
  };
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(stated, s.inflated.held_left()));
  SecretBytes out;
  out.reserve(first == stated ? stated + room : first);
  GRELK_TRY_VOID(fill(out, first));
  if (first < stated) {
    // A text that inflates past that arrives in pieces of bounded size and
    // is put together once it is all there, each piece freed as it is
    // copied: the content is held once and one piece beside it, where a
    // block grown by doubling holds twice the content as it moves.
    std::vector<SecretBytes> pieces;
    pieces.push_back(std::move(out));
    for (std::size_t held = first; held < stated; held += pieces.back().size()) {
      SecretBytes& piece = pieces.emplace_back();
      const std::size_t size = std::min(stated - held, kWholePiece);
      piece.reserve(size);
      GRELK_TRY_VOID(fill(piece, size));
    }
    out = SecretBytes();
    out.reserve(stated + room);
    for (SecretBytes& piece : pieces) {
      out.append(piece.view());
      piece = SecretBytes();
    }
  }
  s.data_pending = false;
  s.skip -= s.data_left;
  s.data_left = 0;
  return out;
}

Result<ByteView, IoError> TarGzReader::read_piece() {
  Stream& s = *stream_;
  if (s.data_left == 0) return ByteView();
  s.data_pending = false;
  const ByteView piece = GRELK_TRY(s.inflated.take(s.data_left, s.member_path));
  s.data_left -= piece.size();
  s.skip -= piece.size();
  return piece;
}

}  // namespace grelk::common
