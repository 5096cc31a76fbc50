#pragma once
// Entries of the state directory named after records: a CA's directory is
// its id, certs/<serial>/ a certificate's shell serial, crls/<id>/ the
// numbered CRL copies of a CA. Those names come from state.json, which is
// outside input (edited by hand, restored from a backup), so each is checked
// as the file system will receive it: a path below the state directory is
// built from a record only here, and the state's reader refuses a record
// whose id or serial would fail.

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "core/result.h"

namespace grelk::common {

// One entry of a directory: not empty (that would be the directory itself),
// not "." or "..", no "/" (several entries, or an absolute path) and no NUL
// byte (the system call would receive the name cut there).
bool is_entry_name(std::string_view name);

// Nothing when `name` is an entry name; otherwise Permission
// `<what> "<name>" is not one plain directory name` (`what`: "CA id",
// "certificate serial"), the name in its diagnostic form.
Result<void, Error> check_entry_name(std::string_view what, std::string_view name);

// <state_dir>/certs/<serial>: the directory of a certificate's files.
Result<std::filesystem::path, Error> certificate_directory_path(const std::filesystem::path& state_dir,
                                                                std::string_view serial);

// <state_dir>/crls/<ca_id>: the directory of a CA's numbered CRL copies.
Result<std::filesystem::path, Error> crl_directory_path(const std::filesystem::path& state_dir,
                                                        std::string_view ca_id);

}  // namespace grelk::common
