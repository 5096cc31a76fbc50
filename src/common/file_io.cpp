#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace grelk::common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, IoError> write_all(int fd, ByteView data) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes, IoError> read_whole_fd(int fd) {
  Bytes out;
  std::uint8_t chunk[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
    offset += n;
  }
}

Result<Bytes, IoError> read_whole_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError(EISDIR));
  // A device such as /dev/zero has no end: it would be read until memory
  // runs out.
  if (!S_ISREG(st.st_mode)) return unexpected(IoError::other("Not a regular file: " + path.string()));
  return read_whole_fd(fd.get());
}

}  // namespace grelk::common
