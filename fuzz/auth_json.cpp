// auth.json, which holds the Argon2 hash an approver's password is checked
// against: the JSON object, its members and the PHC string.

#include "fuzz/support.h"
#include "shell/commands/dual_control_requests.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)shell::read_auth_credentials(fuzz::text_of(data, size));
  return 0;
}
