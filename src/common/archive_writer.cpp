#include "common/archive_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/zlib_memory.h"

namespace grelk::common {
namespace {

constexpr std::size_t kBlock = 512;
constexpr int kLevel = 6;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr unsigned kOsUnknown = 255;
constexpr std::size_t kChunk = 65536;  // the least output room given to deflate

IoError zlib_error(const z_stream& s, int rc) {
  return IoError::other(std::string("gzip: ") + (s.msg ? s.msg : zError(rc)));
}

// Writes `value` as `width` zero-padded octal digits followed by a NUL.
bool put_octal(std::uint8_t* field, std::size_t width, std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width), static_cast<unsigned long long>(value));
  if (std::strlen(text) != width) return false;
  std::memcpy(field, text, width);
  field[width] = 0;
  return true;
}

bool storable_path(std::string_view path) {
  if (path.empty() || path.size() > 100 || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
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

Result<void, IoError> GzipWriter::deflate_into(ByteView data, int flush) {
  if (!stream_) return unexpected(IoError::other("gzip: writer already finished"));
  z_stream& s = *stream_;
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  // Deflated straight into the member, in wiped memory; zlib's own window
  // holds the recent input too, and is wiped when it is freed. The buffer
  // doubles and keeps its spare room between calls (used_ is the output so
  // far): a small member must not clear a whole chunk each time.
  for (;;) {
    if (out_.size() - used_ < kChunk) out_.resize(std::max(out_.size() * 2, used_ + kChunk));
    const std::size_t room = std::min<std::size_t>(out_.size() - used_, std::numeric_limits<uInt>::max());
    s.next_out = out_.data() + used_;
    s.avail_out = static_cast<uInt>(room);
    int rc = deflate(&s, flush);
    used_ += room - s.avail_out;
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
    if (out_.size() - used_ < kChunk) out_.resize(std::max(out_.size() * 2, used_ + kChunk));
    const std::size_t room = std::min<std::size_t>(out_.size() - used_, std::numeric_limits<uInt>::max());
    s.next_in = nullptr;
    s.avail_in = 0;
    s.next_out = out_.data() + used_;
    s.avail_out = static_cast<uInt>(room);
    const int rc = deflateParams(&s, level, Z_DEFAULT_STRATEGY);
    used_ += room - s.avail_out;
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

Result<SecretBytes, IoError> GzipWriter::finish() {
  GRELK_TRY_VOID(deflate_into({}, Z_FINISH));
  deflateEnd(stream_.get());
  stream_.reset();
  out_.resize(used_);
  return std::move(out_);
}

Result<TarGzWriter, IoError> TarGzWriter::create() {
  GzipWriter gzip = GRELK_TRY(GzipWriter::create());
  return TarGzWriter(std::move(gzip));
}

Result<void, IoError> TarGzWriter::append_file(std::string_view path, std::uint32_t mode, ByteView data,
                                               bool compressed) {
  if (!storable_path(path)) {
    return unexpected(IoError::other("path cannot be stored in the archive: " + std::string(path)));
  }
  std::array<std::uint8_t, kBlock> h{};
  std::memcpy(h.data(), path.data(), path.size());  // a 100-byte name has no NUL
  if (!put_octal(&h[100], 7, mode & 07777777)) return unexpected(IoError::other("mode does not fit the archive"));
  if (!put_octal(&h[124], 11, data.size())) {
    return unexpected(IoError::other("file too large for the archive: " + std::string(path)));
  }
  put_octal(&h[136], 11, 0);  // mtime
  h[156] = 0;                 // typeflag: regular file
  std::memcpy(&h[257], "ustar ", 6);
  std::memcpy(&h[263], " \0", 2);
  // The checksum is summed with its own field read as eight spaces.
  std::memset(&h[148], ' ', 8);
  std::uint32_t sum = 0;
  for (std::uint8_t b : h) sum += b;
  put_octal(&h[148], 7, sum);

  GRELK_TRY_VOID(gzip_.write(h));
  if (compressed) {
    GRELK_TRY_VOID(gzip_.set_level(0));
    GRELK_TRY_VOID(gzip_.write(data));
    GRELK_TRY_VOID(gzip_.set_level(kLevel));
  } else {
    GRELK_TRY_VOID(gzip_.write(data));
  }
  static const std::array<std::uint8_t, kBlock> zeros{};
  if (std::size_t tail = data.size() % kBlock; tail != 0) {
    GRELK_TRY_VOID(gzip_.write(ByteView(zeros).first(kBlock - tail)));
  }
  return {};
}

Result<SecretBytes, IoError> TarGzWriter::finish() {
  static const std::array<std::uint8_t, 2 * kBlock> end{};
  GRELK_TRY_VOID(gzip_.write(end));
  return gzip_.finish();
}

}  // namespace grelk::common
