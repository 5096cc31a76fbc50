// The foreign CA certificate of `ca cross-certify`, read (PEM or DER) and
// certified by a CA, which keeps its subject and key identifier.

#include "core/cert/validity.h"
#include "fuzz/support.h"
#include "shell/commands/ca_subordinate.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto der = shell::der_or_pem(fuzz::bytes_of(data, size), shell::kCertificateMarker, "Invalid PEM: ");
  if (!der) return 0;
  static core::CertificateAuthority ca = fuzz::load_ca();
  static const core::Validity validity = core::Validity::days_from_now(30).value();
  (void)ca.cross_certify(*der, validity, 2);
  return 0;
}
