// The administrator's PKCS#12 credential that authorizes a revocation: the
// file opened with its password, then the certificate's name and access
// level read as the credential check reads them.

#include "core/cert/certificate.h"
#include "fuzz/support.h"
#include "shell/commands/auth.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pfx = shell::parse_pfx(fuzz::bytes_of(data, size), "fuzz-password");
  if (!pfx) return 0;
  auto certificate = core::Certificate::from_der(pfx->certificate);
  if (!certificate) return 0;
  if (auto subject = certificate->subject()) (void)shell::extract_cn_from_name(*subject);
  (void)shell::extract_access_level(*certificate);
  return 0;
}
