// A password hash in the PHC string format, as other services store it.
// Only the structure is read here: verifying runs Argon2 with the cost the
// string names.

#include "fuzz/support.h"
#include "shell/commands/password_hash.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)shell::PasswordHash::parse(fuzz::text_of(data, size));
  return 0;
}
