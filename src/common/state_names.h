#pragma once
// Entries of the state directory named after records: a CA's directory is
// its id, certs/<serial>/ a certificate's shell serial, crls/<id>/ the
// numbered CRL copies of a CA. Those names come from state.json, which is
// outside input (edited by hand, restored from a backup), so each is checked
// as the file system will receive it: the state directory's opener
// (state_entries.h) takes only such names, one component at a time, and the
// state's reader refuses a record whose id or serial would fail.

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

}  // namespace grelk::common
