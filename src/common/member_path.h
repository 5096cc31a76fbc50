#pragma once
// The one reading of a path inside a backup archive: relative, split at "/",
// never climbing out with "..", and without a NUL to cut it short. The writer refuses to store a path that
// fails it, the restore to unpack one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grelk::common {

// The components of `path`, with empty and "." components dropped; nothing
// when the path is absolute, holds a ".." component or a NUL byte.
std::optional<std::vector<std::string>> member_path_components(std::string_view path);

}  // namespace grelk::common
