// The certificate file of `ca import-signed`: the certificate a parent CA
// signed for the subordinate's key, read (PEM or DER), matched with the key
// and checked as a CA certificate.

#include "fuzz/support.h"
#include "shell/commands/ca_subordinate.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The subordinate's key, whose certificate the seeds hold.
  static const SecretString key_text = fuzz::subject_key().private_key_pem().value();
  (void)shell::import_signed_material(key_text, fuzz::bytes_of(data, size), {"subordinate.key", "signed.crt"});
  return 0;
}
