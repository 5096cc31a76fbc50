// A subordinate CA's certificate request as `ca sign-csr` reads it (PEM or
// DER), decoded, its self-signature checked, and signed by a CA.

#include "core/cert/csr.h"
#include "core/cert/validity.h"
#include "fuzz/support.h"
#include "shell/commands/ca_subordinate.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto der = shell::der_or_pem(fuzz::bytes_of(data, size), shell::kRequestMarker, "Invalid PEM: ");
  if (!der) return 0;
  if (auto request = core::CertificateRequest::from_der(*der)) {
    (void)request->verify_signature();
    (void)request->detect_algorithm();
    (void)request->subject_der();
    (void)request->public_key_info_der();
  }
  static core::CertificateAuthority ca = fuzz::load_ca();
  static const core::Validity validity = core::Validity::days_from_now(30).value();
  (void)ca.sign_subordinate_csr(*der, validity, 0);
  return 0;
}
