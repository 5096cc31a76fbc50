#include "common/archive_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/member_path.h"
#include "common/tar_header.h"
#include "common/zlib_memory.h"
#include "core/huge_pages.h"

namespace grelk::common {
namespace {

constexpr std::size_t kBlock = 512;
constexpr int kLevel = 6;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr unsigned kOsUnknown = 255;
constexpr std::size_t kChunk = 65536;  // the least output room given to deflate
using TarHeader = std::array<std::uint8_t, kBlock>;

IoError zlib_error(const z_stream& s, int rc) {
  return IoError::other(std::string("gzip: ") + (s.msg ? s.msg : zError(rc)));
}

// Writes `value` into the numeric field as zero-padded octal digits filling
// it but for the NUL that ends them.
bool put_octal(TarHeader& h, tar::Field number, std::uint64_t value) {
  std::uint8_t* field = number.in(h);
  const std::size_t width = number.width - 1;
  char text[24];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width), static_cast<unsigned long long>(value));
  if (std::strlen(text) != width) return false;
  std::memcpy(field, text, width);
  field[width] = 0;
  return true;
}

bool storable_path(std::string_view path) {
  // Within the 100 bytes of a ustar name: no long-name extension is written.
  return !path.empty() && path.size() <= tar::kName.width && member_path_components(path).has_value();
}

// The header block of a regular-file member.
Result<TarHeader, IoError> tar_header(std::string_view path, std::uint32_t mode, std::uint64_t size) {
  if (!storable_path(path)) {
    return unexpected(IoError::other("path cannot be stored in the archive: " + std::string(path)));
  }
  TarHeader h{};
  std::memcpy(tar::kName.in(h), path.data(), path.size());  // a 100-byte name has no NUL
  if (!put_octal(h, tar::kMode, mode & 07777777)) {
    return unexpected(IoError::other("mode does not fit the archive"));
  }
  if (!put_octal(h, tar::kSize, size)) {
    return unexpected(IoError::other("file too large for the archive: " + std::string(path)));
  }
  put_octal(h, tar::kModTime, 0);
  h[tar::kTypeFlag.offset] = 0;  // regular file
  std::memcpy(tar::kMagic.in(h), "ustar ", tar::kMagic.width);
  std::memcpy(tar::kVersion.in(h), " \0", tar::kVersion.width);
  // The checksum is summed with its own field read as eight spaces.
  std::memset(tar::kChksum.in(h), ' ', tar::kChksum.width);
  std::uint32_t sum = 0;
  for (std::uint8_t b : h) sum += b;
  put_octal(h, tar::kChksum, sum);
  return h;
}

}  // namespace

Result<GzipWriter, IoError> GzipWriter::create() {
  GzipWriter w;
  w.stream_ = std::make_unique<z_stream>();
  w.header_ = std::make_unique<gz_header>();
  // The deflate window and hash chains hold what was written, keys included.
  use_wiping_allocation(*w.stream_);
  int rc = deflateInit2(w.stream_.get(), kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    w.stream_.reset();
    return unexpected(IoError::other(std::string("gzip: ") + zError(rc)));
  }
  // No name, comment or extra field, time 0; XFL comes out 0 at level 6.
  w.header_->os = kOsUnknown;
  rc = deflateSetHeader(w.stream_.get(), w.header_.get());
  if (rc != Z_OK) return unexpected(zlib_error(*w.stream_, rc));
  return w;
}

GzipWriter::~GzipWriter() {
  if (stream_) deflateEnd(stream_.get());
}

std::span<std::uint8_t> GzipWriter::room() {
  // Chunks grow from 64 KiB to 4 MiB: a small archive clears little memory,
  // a large one is joined from few pieces.
  constexpr std::size_t kLargestChunk = std::size_t{4} << 20;
  if (chunks_.empty() || used_ == chunks_.back().size()) {
    const std::size_t size = chunks_.empty() ? kChunk : std::min(2 * chunks_.back().size(), kLargestChunk);
    chunks_.emplace_back(size);
    used_ = 0;
  }
  SecretBytes& last = chunks_.back();
  return std::span<std::uint8_t>(last.data() + used_, std::min<std::size_t>(last.size() - used_, std::numeric_limits<uInt>::max()));
}

Result<void, IoError> GzipWriter::deflate_into(ByteView data, int flush) {
  if (!stream_) return unexpected(IoError::other("gzip: writer already finished"));
  z_stream& s = *stream_;
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  // Deflated straight into the member's chunks, in wiped memory; zlib's own
  // window holds the recent input too, and is wiped when it is freed.
  for (;;) {
    const std::span<std::uint8_t> out = room();
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&s, flush);
    used_ += out.size() - s.avail_out;
    if (rc == Z_STREAM_ERROR) return unexpected(zlib_error(s, rc));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) break;
  }
  return {};
}

Result<void, IoError> GzipWriter::set_level(int level) {
  if (!stream_) return unexpected(IoError::other("gzip: writer already finished"));
  z_stream& s = *stream_;
  // What was written so far is flushed at the old level first, which needs
  // room in the output.
  for (;;) {
    const std::span<std::uint8_t> out = room();
    s.next_in = nullptr;
    s.avail_in = 0;
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = deflateParams(&s, level, Z_DEFAULT_STRATEGY);
    used_ += out.size() - s.avail_out;
    if (rc == Z_OK) return {};
    if (rc != Z_BUF_ERROR || s.avail_out != 0) return unexpected(zlib_error(s, rc));
  }
}

Result<void, IoError> GzipWriter::write(ByteView data) {
  // zlib counts input in 32-bit units: feed large buffers in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  while (data.size() > kPiece) {
    GRELK_TRY_VOID(deflate_into(data.first(kPiece), Z_NO_FLUSH));
    data = data.subspan(kPiece);
  }
  return deflate_into(data, Z_NO_FLUSH);
}

Result<std::vector<SecretBytes>, IoError> GzipWriter::finish_in_pieces() {
  GRELK_TRY_VOID(deflate_into({}, Z_FINISH));
  deflateEnd(stream_.get());
  stream_.reset();
  chunks_.back().resize(used_);
  used_ = 0;
  return std::move(chunks_);
}

Result<SecretBytes, IoError> GzipWriter::finish() {
  std::vector<SecretBytes> pieces = GRELK_TRY(finish_in_pieces());
  if (pieces.size() == 1) return std::move(pieces.front());
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  SecretBytes whole(total);
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    std::memcpy(whole.data() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return whole;
}

void GzipWriter::expect(std::uint64_t input) {
  if (!stream_ || input > std::numeric_limits<uLong>::max()) return;
  const std::size_t bound = deflateBound(stream_.get(), static_cast<uLong>(input));
  if (!chunks_.empty() && chunks_.back().size() - used_ >= bound) return;
  // A partly used chunk is cut at what it holds; the next one is the room.
  if (!chunks_.empty()) chunks_.back().resize(used_);
  chunks_.emplace_back(bound);
  used_ = 0;
}

Result<TarGzWriter, IoError> TarGzWriter::create(std::uint64_t expected_input) {
  GzipWriter gzip = GRELK_TRY(GzipWriter::create());
  if (expected_input != 0) gzip.expect(expected_input);
  return TarGzWriter(std::move(gzip));
}

Result<void, IoError> TarGzWriter::append_file(std::string_view path, std::uint32_t mode, ByteView data,
                                               bool compressed) {
  return append(path, mode, std::span<const ByteView>(&data, 1), compressed);
}

Result<void, IoError> TarGzWriter::append_pieces(std::string_view path, std::uint32_t mode,
                                                 std::span<const SecretBytes> pieces, bool compressed) {
  std::vector<ByteView> views;
  views.reserve(pieces.size());
  for (const auto& piece : pieces) views.push_back(piece.view());
  return append(path, mode, views, compressed);
}

Result<void, IoError> TarGzWriter::append(std::string_view path, std::uint32_t mode, std::span<const ByteView> data,
                                          bool compressed) {
  std::uint64_t size = 0;
  for (const ByteView& piece : data) size += piece.size();
  const TarHeader h = GRELK_TRY(tar_header(path, mode, size));
  GRELK_TRY_VOID(gzip_.write(h));
  if (compressed) GRELK_TRY_VOID(gzip_.set_level(0));
  for (const ByteView& piece : data) GRELK_TRY_VOID(gzip_.write(piece));
  if (compressed) GRELK_TRY_VOID(gzip_.set_level(kLevel));
  static const std::array<std::uint8_t, kBlock> zeros{};
  if (std::size_t tail = size % kBlock; tail != 0) {
    GRELK_TRY_VOID(gzip_.write(ByteView(zeros).first(kBlock - tail)));
  }
  return {};
}

Result<SecretBytes, IoError> TarGzWriter::finish() {
  static const std::array<std::uint8_t, 2 * kBlock> end{};
  GRELK_TRY_VOID(gzip_.write(end));
  return gzip_.finish();
}

Result<std::vector<SecretBytes>, IoError> TarGzWriter::finish_in_pieces() {
  static const std::array<std::uint8_t, 2 * kBlock> end{};
  GRELK_TRY_VOID(gzip_.write(end));
  return gzip_.finish_in_pieces();
}

namespace {
// A huge page each: a batch is faulted in once, and used again. Two
// queued hold as much as four of 1 MiB did.
constexpr std::size_t kBatch = core::kHugePageSize;
constexpr std::size_t kBatchesQueued = 2;

std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }
}  // namespace

OverlappedTarGzWriter::OverlappedTarGzWriter(GzipWriter gzip)
    : gzip_(std::move(gzip)),
      pipeline_([this](ByteView data) { return gzip_.write(data); }, kBatch, kBatchesQueued) {}

Result<std::unique_ptr<OverlappedTarGzWriter>, IoError> OverlappedTarGzWriter::create() {
  GzipWriter gzip = GRELK_TRY(GzipWriter::create());
  return std::unique_ptr<OverlappedTarGzWriter>(new OverlappedTarGzWriter(std::move(gzip)));
}

Result<void, IoError> OverlappedTarGzWriter::send() {
  if (used_ == 0) return {};
  const std::size_t used = std::exchange(used_, 0);
  auto sent = pipeline_.push(std::move(batch_), used);
  batch_ = SecretBytes();
  if (!sent) failed_ = true;
  return sent;
}

Result<std::span<std::uint8_t>, IoError> OverlappedTarGzWriter::room(std::uint64_t capacity) {
  if (failed_) return unexpected(IoError::other("archive writer failed before"));
  if (capacity > std::numeric_limits<std::size_t>::max() - 2 * kBlock) {
    return unexpected(IoError::other("file too large for the archive"));
  }
  const std::size_t needed = kBlock + static_cast<std::size_t>(padded(capacity));
  if (batch_.size() - used_ < needed) {
    GRELK_TRY_VOID(send());
    // A member larger than a batch gets a buffer of its own.
    batch_ = needed <= kBatch ? pipeline_.take() : SecretBytes(needed);
  }
  room_capacity_ = static_cast<std::size_t>(capacity);
  return std::span<std::uint8_t>(batch_.data() + used_ + kBlock, room_capacity_);
}

Result<void, IoError> OverlappedTarGzWriter::commit(std::string_view path, std::uint32_t mode, std::size_t size) {
  if (failed_) return unexpected(IoError::other("archive writer failed before"));
  if (size > room_capacity_) return unexpected(IoError::other("member larger than its room: " + std::string(path)));
  const TarHeader h = GRELK_TRY(tar_header(path, mode, size));
  std::uint8_t* at = batch_.data() + used_;
  std::memcpy(at, h.data(), kBlock);
  // A batch used before holds old bytes where the padding goes.
  const std::size_t end = kBlock + static_cast<std::size_t>(padded(size));
  std::memset(at + kBlock + size, 0, end - kBlock - size);
  used_ += end;
  room_capacity_ = 0;
  return {};
}

Result<void, IoError> OverlappedTarGzWriter::append_file(std::string_view path, std::uint32_t mode, ByteView data) {
  const std::span<std::uint8_t> into = GRELK_TRY(room(data.size()));
  if (!data.empty()) std::memcpy(into.data(), data.data(), data.size());
  return commit(path, mode, data.size());
}

Result<std::vector<SecretBytes>, IoError> OverlappedTarGzWriter::finish_in_pieces() {
  if (failed_) return unexpected(IoError::other("archive writer failed before"));
  const std::span<std::uint8_t> end = GRELK_TRY(room(kBlock));
  // The end blocks stand where a member's header would.
  std::memset(end.data() - kBlock, 0, 2 * kBlock);
  used_ += 2 * kBlock;
  room_capacity_ = 0;
  GRELK_TRY_VOID(send());
  failed_ = true;  // spent
  GRELK_TRY_VOID(pipeline_.finish());
  return gzip_.finish_in_pieces();
}

}  // namespace grelk::common
