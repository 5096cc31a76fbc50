#pragma once
// Small POSIX file helpers of the common layer.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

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
  // Closes now and tells whether close succeeded: a delayed write error
  // (a full disk, a network file system) can show up only here.
  bool close();
  // Hands the descriptor over without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The largest input file (a CSR, certificate, CRL, PKCS#12 or key file)
// that read_input_file reads.
inline constexpr std::uint64_t kMaxInputFileSize = std::uint64_t{64} << 20;

// Reads a whole regular file, following symbolic links; anything else
// (a directory, device, FIFO or socket) is refused, and so is a file of
// more than `max_size` bytes ("File is too large: ...") before or while it is read.
Result<Bytes, IoError> read_whole_file(const std::filesystem::path& path,
                                       std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());
// read_whole_file bounded to kMaxInputFileSize: for every file an operator
// hands the shell to read. Every failure names the file: "Failed to read
// {path}: No such file or directory (os error 2)".
Result<Bytes, IoError> read_input_file(const std::filesystem::path& path);
// Reads from the start of an open file to its end, refusing more than
// `max_size` bytes.
Result<Bytes, IoError> read_whole_fd(int fd, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());
// The same into wiped memory, for files that hold keys (a state, a backup's
// plaintext): no copy of the bytes is released unwiped.
Result<SecretBytes, IoError> read_secret_file(const std::filesystem::path& path,
                                              std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());
Result<SecretBytes, IoError> read_secret_fd(int fd,
                                            std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

// Makes the directory and its missing parents with mode 0755 less the umask
// (never group- or other-writable, whatever the umask). An existing
// directory, or a link to one, is accepted as it is.
Result<void, IoError> make_directories(const std::filesystem::path& path);
// The process's file mode creation mask, read without changing it.
mode_t current_umask();

}  // namespace grelk::common
