#pragma once
// Writing the certificate and key files that the commands leave below the
// state directory or at a path the operator names, through the common
// layer's safe file helpers.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/safe_files.h"
#include "common/state_entries.h"
#include "core/io_error.h"
#include "core/result.h"
#include "shell/terminal/command_error.h"

namespace grelk::shell {

// A failure of the file helpers as the command's error: an I/O failure as
// Io ("IO error: No space left on device (os error 28)"), a refusal (a
// planted link, a key file that exists) as Security.
CommandError file_error(common::Error error);

// A failure of writing the file at `path`, naming it: for a key or PKCS#12
// file (Secret) Security "Permission error: Failed to create sensitive file
// <path>: <reason>", for a public file Io "Failed to write <path>:
// <reason>"; a refusal as Security.
CommandError written_file_error(const std::filesystem::path& path, common::FileMode mode, common::Error error);

// Replaces the file at `path` whole (a symbolic link there is refused);
// public files get 0644 less the umask. A failure names the path.
Result<void, IoError> write_public_file(const std::filesystem::path& path, std::string_view text);

// Writes the file `name` of a record directory; a failure names it as
// written_file_error does.
CommandResult write_record_file(common::FreshDirectory& directory, std::string_view name, std::string_view text,
                                common::FileMode mode);

// The entry `name` of the state directory checked as common::check_state_entry
// does: a refusal (an entry another user planted) as Security, a failure to
// examine it as Io.
CommandResult check_state_entry(const std::filesystem::path& state_dir, std::string_view name,
                                common::EntryUse use = common::EntryUse::Read);

// The state directory, open for reaching its entries by the owner rule.
Result<common::StateDirectory, CommandError> open_state_directory(const std::filesystem::path& state_dir);

// The directory `name` in the state directory made when missing (0755 less
// the umask) and entered, checked as above.
Result<common::StateDirectory, CommandError> make_state_directory(const std::filesystem::path& state_dir,
                                                                  std::string_view name);

// Replaces the file at `path` whole with a private key, owner-only (0600)
// from its first byte; a symbolic link there is refused.
CommandResult write_key_file(const std::filesystem::path& path, std::string_view pem);

// Makes parent/name fresh for the files of a new record, the parent below
// the state directory. When the name is
// taken (left by a crash, or planted by someone else), `next_name` gives the
// next one to try, a limited number of times. Its own failure is returned
// as it is; a directory that cannot be made is the command's file error.
Result<common::FreshDirectory, CommandError> make_record_directory(
    const common::StateDirectory& parent, std::string name,
    const std::function<Result<std::string, CommandError>()>& next_name);

}  // namespace grelk::shell
