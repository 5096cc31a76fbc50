#pragma once
// The reading side of backup archives: the members of a gzip-compressed tar
// stream held in memory. The tar headers are read here (the ustar and GNU
// forms, with pax and GNU long-name records) over zlib, whose allocation
// functions wipe: the members of a backup hold keys, and a library without
// an allocation hook would leave them in freed memory. Nothing here touches
// the file system; where members go is the caller's decision.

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
  // Raw bytes as stored. A NUL inside a name (not the padding that ends a
  // header's name field) is kept, for the caller to refuse: cut there, the
  // name would be another than the one the archive shows.
  std::string path;
  Type type = Type::Other;
  std::uint32_t mode = 0;  // the full mode word
  std::time_t mtime = 0;
  std::uint64_t size = 0;  // the content's length as the header states it
};

// Where the gzip layer is inflated: on the caller's thread as it reads, or
// ahead of it on a helper thread, a few pieces at most (as gzip feeding tar
// through a pipe does). Without a thread to be had, it is the caller's.
enum class Inflation { OnCaller, Ahead };

class TarGzReader {
 public:
  // `data` must outlive the reader. It must start with a gzip header.
  static Result<TarGzReader, IoError> open(ByteView data, Inflation inflation = Inflation::OnCaller);
  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  // Ends the helper thread, if any; the pieces are wiped.
  ~TarGzReader();

  // The next member's header; false at the end of the archive, after which
  // the whole gzip stream has been checked (its CRC and length included).
  Result<bool, IoError> next(TarMember& member);
  // The whole content of the member last returned by next(), in wiped
  // memory that grows as the content arrives, to the size its header gives
  // at most: a content cut short is told as such whatever that size. Empty
  // for a member that is not a file. Only for contents that must be held
  // whole. `room` more bytes are reserved after the content (for a reader
  // that needs its text padded), so that growing it by as much moves
  // nothing.
  Result<SecretBytes, IoError> read_data(std::size_t room = 0);
  // The next piece of that content, in the reader's own wiped memory: valid
  // until the next call on the reader, empty once the content is all read.
  // Memory stays bounded whatever size a header states.
  Result<ByteView, IoError> read_piece();

 private:
  struct Stream;
  explicit TarGzReader(std::unique_ptr<Stream> stream);

  std::unique_ptr<Stream> stream_;
};

}  // namespace grelk::common
