#pragma once
// The one reading of a path inside a backup archive: relative, split at "/",
// and never climbing out with "..". The writer refuses to store a path that
// fails it, the restore to unpack one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grelk::common {

// The components of `path`, with empty and "." components dropped; nothing
// when the path is absolute or holds a ".." component.
std::optional<std::vector<std::string>> member_path_components(std::string_view path);

}  // namespace grelk::common
