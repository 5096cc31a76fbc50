#include "core/durable_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace grelk::core {

Result<void, IoError> write_all(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, IoError> write_all(int fd, std::string_view text) {
  return write_all(fd, as_bytes(text));
}

Result<void, IoError> sync_file(int fd) {
  if (::fsync(fd) != 0) return unexpected(IoError::last());
  return {};
}

Result<void, IoError> sync_file_data(int fd) {
  if (::fdatasync(fd) != 0) return unexpected(IoError::last());
  return {};
}

Result<void, IoError> sync_directory(int dir) {
  if (::fsync(dir) != 0) return unexpected(IoError::last());
  return {};
}

Result<void, IoError> sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last());
  auto synced = sync_directory(fd);
  ::close(fd);
  return synced;
}

Result<void, IoError> sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return unexpected(IoError::last());
  return {};
}

}  // namespace grelk::core
