/*
 * Wraps each ready-made capability content in a SEQUENCE, then wraps them all in one more.
 */
#include "core/cert/extensions/smime_capabilities.h"

#include "core/der/writer.h"

namespace grelk::core {

Bytes SmimeCapabilities::to_der() const {
  Bytes content;
  for (const auto& capability : capabilities) der::append_tlv(content, der::tag::kSequence, capability);
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
