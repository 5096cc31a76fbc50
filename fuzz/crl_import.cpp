// A CRL given to `crl import` (an offline root's): the first PEM block of
// the text, its fields, and the check that it is the CA's.

#include "core/crl/crl.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto crl = core::crl::Crl::from_pem(fuzz::text_of(data, size));
  if (!crl) return 0;
  (void)crl->check_issued_by(fuzz::ca_certificate());
  (void)crl->lists(fuzz::ca_certificate());
  return 0;
}
