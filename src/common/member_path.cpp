#include "common/member_path.h"

namespace grelk::common {

std::optional<std::vector<std::string>> member_path_components(std::string_view path) {
  // A NUL ends the name the file system is given: every check would be on
  // another name than the one it receives.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace grelk::common
