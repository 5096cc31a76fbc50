/*
 * Checks that a name taken from state.json is exactly one directory entry, and turns a failure
 * into a Permission error that quotes the name.
 */
#include "common/state_names.h"

#include <string>

#include "core/debug_text.h"

namespace grelk::common {

bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<void, Error> check_entry_name(std::string_view what, std::string_view name) {
  if (is_entry_name(name)) return {};
  return unexpected(
      Error::permission(std::string(what) + " " + debug_quote(name) + " is not one plain directory name"));
}

}  // namespace grelk::common
