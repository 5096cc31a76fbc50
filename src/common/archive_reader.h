#pragma once
// The reading side of backup archives: the members of a gzip-compressed tar
// stream held in memory, read through libarchive. Nothing here touches the
// file system; where members go is the caller's decision.

#include <archive.h>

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
  // `data` must outlive the reader.
  static Result<TarGzReader, IoError> open(ByteView data);

  // The next member's header; false at the end of the archive.
  Result<bool, IoError> next(TarMember& member);
  // The whole content of the member last returned by next(), in wiped
  // memory: members of a backup hold keys.
  Result<SecretBytes, IoError> read_data();

 private:
  struct Free {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  explicit TarGzReader(archive* a) : archive_(a) {}
  IoError error() const;

  std::unique_ptr<archive, Free> archive_;
};

}  // namespace grelk::common
