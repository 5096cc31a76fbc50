#pragma once
// Small POSIX file helpers of the common layer.

#include <filesystem>

#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"

namespace grelk::common {

// Closes a descriptor when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Writes every byte, repeating short writes.
Result<void, IoError> write_all(int fd, ByteView data);
// Reads a whole regular file, following symbolic links; anything else
// (a directory, device, FIFO or socket) is refused.
Result<Bytes, IoError> read_whole_file(const std::filesystem::path& path);
// Reads from the start of an open file to its end.
Result<Bytes, IoError> read_whole_fd(int fd);

}  // namespace grelk::common
