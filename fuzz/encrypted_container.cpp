// The password container of an encrypted backup, in both forms.

#include "common/encryption.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)common::decrypt_data(fuzz::bytes_of(data, size), std::string_view("fuzz passphrase"));
  return 0;
}
