#include "common/state_names.h"

#include <string>

#include "common/state_entries.h"
#include "core/debug_text.h"

namespace grelk::common {

namespace fs = std::filesystem;

bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<void, Error> check_entry_name(std::string_view what, std::string_view name) {
  if (is_entry_name(name)) return {};
  return unexpected(
      Error::permission(std::string(what) + " " + debug_quote(name) + " is not one plain directory name"));
}

Result<fs::path, Error> certificate_directory_path(const fs::path& state_dir, std::string_view serial) {
  GRELK_TRY_VOID(check_entry_name("certificate serial", serial));
  return state_dir / kCertsEntry / serial;
}

Result<fs::path, Error> crl_directory_path(const fs::path& state_dir, std::string_view ca_id) {
  GRELK_TRY_VOID(check_entry_name("CA id", ca_id));
  return state_dir / kCrlsEntry / ca_id;
}

}  // namespace grelk::common
