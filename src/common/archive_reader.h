#pragma once
// The reading side of backup archives: the members of a gzip-compressed tar
// stream held in memory. The tar headers are read here (the ustar and GNU
// forms, with pax and GNU long-name records) over zlib, whose allocation
// functions wipe: the members of a backup hold keys, and a library without
// an allocation hook would leave them in freed memory. Nothing here touches
// the file system; where members go is the caller's decision.

#include <zlib.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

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

 private:
  struct Stream;
  explicit TarGzReader(std::unique_ptr<Stream> stream);

  std::unique_ptr<Stream> stream_;
};

}  // namespace grelk::common
