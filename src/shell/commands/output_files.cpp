#include "shell/commands/output_files.h"

#include <fcntl.h>

#include "common/file_io.h"
#include "common/security.h"

namespace grelk::shell {

Result<void, IoError> write_public_file(const std::filesystem::path& path, std::string_view text) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return unexpected(IoError::last());
  return common::write_all(fd.get(), as_bytes(text));
}

Result<void, IoError> make_directories(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return unexpected(IoError(error.value()));
  return {};
}

CommandResult write_key_file(const std::filesystem::path& path, std::string_view pem) {
  auto written = common::write_sensitive_file(path, as_bytes(pem));
  if (!written) return unexpected(CommandError::security(std::move(written).error()));
  return {};
}

}  // namespace grelk::shell
