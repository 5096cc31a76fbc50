#pragma once
// Writing the certificate and key files that the commands leave below the
// state directory.

#include <filesystem>
#include <string_view>

#include "core/io_error.h"
#include "core/result.h"
#include "shell/command_error.h"

namespace grelk::shell {

// Creates or truncates the file with default permissions (0666 before the
// umask; an existing file keeps its mode) and writes the text.
Result<void, IoError> write_public_file(const std::filesystem::path& path, std::string_view text);

// Creates the directory with all missing parents.
Result<void, IoError> make_directories(const std::filesystem::path& path);

// Writes a private key owner-only (0600) through write_sensitive_file; its
// failure is the command's Security error.
CommandResult write_key_file(const std::filesystem::path& path, std::string_view pem);

}  // namespace grelk::shell
