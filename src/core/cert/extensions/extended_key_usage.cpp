/*
 * Encodes each purpose OID, in list order, into one SEQUENCE. The first OID that fails to encode
 * aborts with Error::der.
 */
#include "core/cert/extensions/extended_key_usage.h"

#include "core/cert/extensions/oid_text.h"
#include "core/der/writer.h"

namespace grelk::core {

Result<Bytes, Error> ExtendedKeyUsage::to_der() const {
  Bytes content;
  for (const auto& purpose : purposes) append(content, GRELK_TRY(oid_der_from_text(purpose, &Error::der)));
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
