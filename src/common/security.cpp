#include "common/security.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/file_io.h"
#include "core/log.h"

extern char** environ;

namespace grelk::common {
namespace {

constexpr std::string_view kOrigin = "grelk_common::security";

Error create_failed(const std::filesystem::path& path, int code) {
  return Error::permission("Failed to create sensitive file " + path.string() + ": " + IoError(code).message());
}

}  // namespace

Result<void, Error> write_sensitive_file(const std::filesystem::path& path, ByteView data) {
  // O_NOFOLLOW: a link planted at the path must not redirect a key file
  // elsewhere. The fchmod narrows a file that already existed before any
  // secret byte reaches it.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return unexpected(create_failed(path, errno));
  if (::fchmod(file.get(), 0600) != 0) return unexpected(create_failed(path, errno));
  if (auto written = write_all(file.get(), data); !written) {
    return unexpected(
        Error::permission("Failed to write sensitive file " + path.string() + ": " + written.error().message()));
  }
  log::debug(kOrigin, "Wrote sensitive file " + path.string() + " with mode 0600");
  return {};
}

Result<void, Error> set_ownership(const std::filesystem::path& path, const FileOwner& owner) {
  const std::string path_text = path.string();
  const std::string refused = "Failed to set ownership on " + path_text;
  // "--" already keeps chown from reading an operand as an option; an
  // operand that looks like one is refused all the same, since no account
  // or path we hand over legitimately starts with "-".
  if (owner.user.starts_with('-') || owner.group.starts_with('-') || path_text.starts_with('-')) {
    return unexpected(Error::permission(refused));
  }
  std::vector<std::string> args = {"chown", "-R", "--", owner.user + ":" + owner.group, path_text};
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) {
      return unexpected(Error::permission("chown failed: nul byte found in provided data"));
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "chown", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return unexpected(Error::permission("chown failed: " + IoError(rc).message()));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(Error::permission("chown failed: " + IoError::last().message()));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return unexpected(Error::permission(refused));
  log::debug(kOrigin, "Set ownership of " + path_text + " to " + owner.user + ":" + owner.group);
  return {};
}

}  // namespace grelk::common
