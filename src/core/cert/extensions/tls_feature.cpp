/*
 * Encodes TLS feature numbers as a SEQUENCE of DER INTEGERs.
 */
#include "core/cert/extensions/tls_feature.h"

#include "core/cert/extensions/der_lengths.h"
#include "core/der/writer.h"

namespace grelk::core {

Bytes TlsFeature::to_der() const {
  Bytes content;
  for (std::uint16_t feature : features) {
    // Tag written here; encode_der_uint adds the length and the minimal content.
    content.push_back(der::tag::kInteger);
    encode_der_uint(content, feature);
  }
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
