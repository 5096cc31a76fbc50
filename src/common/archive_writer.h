#pragma once
// The writing side of backup archives: one gzip member with a fixed header,
// holding a tar stream whose headers are laid out byte by byte here.

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/buffer_pipeline.h"
#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::common {

// A gzip member (RFC 1952) built in memory: header 1f 8b 08 00, MTIME 0,
// XFL 0, OS 255; deflate at level 6; CRC-32 and length trailer.
class GzipWriter {
 public:
  static Result<GzipWriter, IoError> create();
  GzipWriter(GzipWriter&&) noexcept = default;
  GzipWriter& operator=(GzipWriter&&) noexcept = default;
  ~GzipWriter();

  Result<void, IoError> write(ByteView data);
  // Makes room at once for the output of `input` more bytes (at most what
  // deflate can turn them into), where the caller knows how much follows.
  void expect(std::uint64_t input);
  // Deflates what follows at `level` (0 stores it): bytes that are already
  // compressed gain nothing from a second pass and cost as much time as the
  // first. The gzip header keeps the flags of the level it was created at.
  Result<void, IoError> set_level(int level);
  // Flushes the compressor and returns the whole member, in wiped memory
  // (it holds what was written, keys included); the writer is spent.
  Result<SecretBytes, IoError> finish();
  // The same member as the pieces it was written into, in order, not
  // joined: a caller that only reads it once saves a copy of it.
  Result<std::vector<SecretBytes>, IoError> finish_in_pieces();

 private:
  GzipWriter() = default;
  Result<void, IoError> deflate_into(ByteView data, int flush);

  std::unique_ptr<z_stream> stream_;
  std::unique_ptr<gz_header> header_;  // zlib keeps a pointer to it until the header is written
  // Where deflate writes next, with at least one free byte.
  std::span<std::uint8_t> room();

  // The output so far, in pieces that are joined once at the end: a single
  // buffer grown by doubling would clear and copy each byte twice over.
  std::vector<SecretBytes> chunks_;
  std::size_t used_ = 0;  // bytes of the last chunk written so far; the rest is room
};

// A tar stream of regular-file members written through a GzipWriter. Each
// header is the GNU form: magic "ustar " and version " \0", octal fields,
// zero uid, gid and names, time 0.
class TarGzWriter {
 public:
  // `expected_input`: the tar bytes to come, when known (members padded to
  // whole blocks, a header block each and the two end blocks).
  static Result<TarGzWriter, IoError> create(std::uint64_t expected_input = 0);

  // `path` must be relative, without "..", and fit the 100-byte name field;
  // `mode` is written as seven octal digits (0100644 for a plain file).
  // `compressed` content (an inner archive) is stored without deflating it again.
  Result<void, IoError> append_file(std::string_view path, std::uint32_t mode, ByteView data,
                                    bool compressed = false);
  // A member whose content is `pieces` one after the other.
  Result<void, IoError> append_pieces(std::string_view path, std::uint32_t mode, std::span<const SecretBytes> pieces,
                                      bool compressed = false);
  // Writes the two zero end blocks and returns the compressed archive.
  Result<SecretBytes, IoError> finish();
  Result<std::vector<SecretBytes>, IoError> finish_in_pieces();

 private:
  explicit TarGzWriter(GzipWriter gzip) : gzip_(std::move(gzip)) {}
  Result<void, IoError> append(std::string_view path, std::uint32_t mode, std::span<const ByteView> data,
                               bool compressed);
  GzipWriter gzip_;
};

// The same tar stream as TarGzWriter writes, deflated on a second thread:
// the caller reads the next files while the previous ones are compressed.
// Members are laid out in batches of wiped memory (a member larger than a
// batch has one of its own); a batch holds the member's bytes until it is
// deflated and is wiped when freed, as is zlib's memory. After an error on
// either side every call fails with it; the second thread ends when the
// writer is finished or destroyed, whatever happened.
class OverlappedTarGzWriter {
 public:
  static Result<std::unique_ptr<OverlappedTarGzWriter>, IoError> create();
  ~OverlappedTarGzWriter() = default;
  OverlappedTarGzWriter(const OverlappedTarGzWriter&) = delete;
  OverlappedTarGzWriter& operator=(const OverlappedTarGzWriter&) = delete;

  // Room for the content of a member of at most `capacity` bytes, which the
  // caller fills and then gives to commit(); valid until the next call.
  Result<std::span<std::uint8_t>, IoError> room(std::uint64_t capacity);
  // Makes the first `size` bytes of the last room() a member.
  Result<void, IoError> commit(std::string_view path, std::uint32_t mode, std::size_t size);
  Result<void, IoError> append_file(std::string_view path, std::uint32_t mode, ByteView data);
  // Writes the two zero end blocks and returns the compressed archive.
  Result<std::vector<SecretBytes>, IoError> finish_in_pieces();

 private:
  explicit OverlappedTarGzWriter(GzipWriter gzip);
  Result<void, IoError> send();

  GzipWriter gzip_;  // used by the second thread until it has ended
  SecretBytes batch_;
  std::size_t used_ = 0;           // bytes of batch_ that are whole members
  std::size_t room_capacity_ = 0;  // what the last room() offered
  bool failed_ = false;
  BufferPipeline pipeline_;  // last: its thread ends before the rest goes
};

}  // namespace grelk::common
