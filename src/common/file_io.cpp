#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace grelk::common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool UniqueFd::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd >= 0 && ::close(fd) == 0;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::size_t kReadChunk = 65536;

IoError too_large(const std::filesystem::path* path, std::uint64_t max_size) {
  std::string text = "File is too large";
  if (path) text += ": " + path->string();
  return IoError::other(text + " (more than " + std::to_string(max_size) + " bytes)");
}

// Reads straight into the buffer that is returned, so the bytes pass through
// no other one; a regular file's size is the first guess of its length.
template <typename Buffer>
Result<Buffer, IoError> read_bounded(int fd, std::uint64_t max_size, const std::filesystem::path* path) {
  struct stat st {};
  std::uint64_t room = kReadChunk;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) room = static_cast<std::uint64_t>(st.st_size) + 1;
  // One byte beyond the bound is room enough to see that a file exceeds it.
  if (max_size < std::numeric_limits<std::uint64_t>::max()) room = std::min(room, max_size + 1);
  Buffer out;
  out.resize(static_cast<std::size_t>(room));
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() + std::max(out.size(), kReadChunk));
    const ssize_t n = ::pread(fd, out.data() + size, out.size() - size, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    // Checked as the bytes arrive: a file that grows while it is read is
    // bounded all the same.
    if (size > max_size) return unexpected(too_large(path, max_size));
  }
  out.resize(size);
  return out;
}

// Opens a regular file of at most `max_size` bytes for reading; anything
// else is refused.
Result<UniqueFd, IoError> open_regular(const std::filesystem::path& path, std::uint64_t max_size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return unexpected(IoError(EISDIR));
  // A device such as /dev/zero has no end: it would be read until memory
  // runs out.
  if (!S_ISREG(st.st_mode)) return unexpected(IoError::other("Not a regular file: " + path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return unexpected(too_large(&path, max_size));
  return fd;
}

}  // namespace

Result<Bytes, IoError> read_whole_fd(int fd, std::uint64_t max_size) {
  return read_bounded<Bytes>(fd, max_size, nullptr);
}

Result<SecretBytes, IoError> read_secret_fd(int fd, std::uint64_t max_size) {
  return read_bounded<SecretBytes>(fd, max_size, nullptr);
}

Result<Bytes, IoError> read_whole_file(const std::filesystem::path& path, std::uint64_t max_size) {
  const UniqueFd fd = GRELK_TRY(open_regular(path, max_size));
  return read_bounded<Bytes>(fd.get(), max_size, &path);
}

Result<SecretBytes, IoError> read_secret_file(const std::filesystem::path& path, std::uint64_t max_size) {
  const UniqueFd fd = GRELK_TRY(open_regular(path, max_size));
  return read_bounded<SecretBytes>(fd.get(), max_size, &path);
}

Result<Bytes, IoError> read_input_file(const std::filesystem::path& path) {
  auto content = read_whole_file(path, kMaxInputFileSize);
  // The system's reason alone does not say which of a command's files it is
  // about; the other failures name the file already.
  if (!content && content.error().code() != 0) {
    return unexpected(IoError::other("Failed to read " + path.string() + ": " + content.error().message()));
  }
  return content;
}

Result<void, IoError> make_directories(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) == 0) {
    if (path.empty() || S_ISDIR(st.st_mode)) return {};
    return unexpected(IoError(ENOTDIR));
  }
  if (errno != ENOENT) return unexpected(IoError::last());
  const std::filesystem::path parent = path.parent_path();
  if (parent != path) GRELK_TRY_VOID(make_directories(parent));
  // 0755, not 0777: under a umask of 000 others could otherwise add, swap
  // or remove entries in a directory that will hold our files.
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Made meanwhile by someone else, or a trailing "." or "..".
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return unexpected(IoError::last());
  }
  return {};
}

mode_t current_umask() {
  // Linux shows the mask in /proc; umask() alone can only read it by
  // setting it, which another thread creating a file at that moment would see.
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask & 0777);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace grelk::common
