/*
 * Encodes each URL as its own distribution point, nesting the URI in two context [0] wrappers and
 * a sequence, after an ASCII check that can stop the whole encoding.
 */
#include "core/cert/extensions/crl_distribution.h"

#include "core/cert/extensions/ia5_text.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

constexpr std::uint8_t kContext0 = 0xa0;  // distributionPoint [0], then fullName [0]
constexpr std::uint8_t kUri = 0x86;

}  // namespace

Result<Bytes, Error> CrlDistributionPoints::to_der() const {
  Bytes content;
  for (const auto& url : urls) {
    // The first URL that fails the check returns its error, and no bytes are produced.
    GRELK_TRY_VOID(check_ia5_text("CRL distribution point URL", url));
    // The inner kContext0 is fullName, holding the URI. The outer one in the next line is
    // distributionPoint.
    Bytes full_name = der::tlv(kContext0, der::tlv(kUri, as_bytes(url)));
    der::append_tlv(content, der::tag::kSequence, der::tlv(kContext0, full_name));
  }
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
