// A database URL (from the command line or the environment): its scheme,
// the form with the passwords masked, and the passwords it carries.

#include "db/url.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::text_of(data, size);
  (void)db::has_postgres_scheme(url);
  const std::string masked = db::mask_password(url);
  // A URL without a password stays as it is; one with a password shows the mask.
  const std::vector<std::string> passwords = db::url_passwords(url);
  if (passwords.empty() ? masked != url : masked.find("****") == std::string::npos) {
    fuzz::fail("masked without a password, or a password left unmasked");
  }
  for (const std::string& password : passwords) {
    if (password.empty()) fuzz::fail("an empty password");
  }
  return 0;
}
