/*
 * Encodes each content type as an inner sequence holding its full OID value and, only for
 * cannotSource, an enumerated 1, all inside one outer sequence.
 */
#include "core/cert/extensions/cms_content_constraints.h"

#include "core/cert/extensions/oid_text.h"
#include "core/der/writer.h"

namespace grelk::core {

Result<Bytes, Error> CmsContentConstraints::to_der() const {
  if (constraints.empty()) {
    // The list needs at least one entry, so an empty list is refused here rather than encoded as
    // an empty sequence.
    return unexpected(Error::encoding("CMS content constraints must have at least one entry"));
  }
  Bytes content;
  for (const auto& constraint : constraints) {
    // Unlike oid_content_from_text, this returns the full OID TLV. Parse failures come back as
    // Error::Encoding through the factory passed in.
    Bytes entry = GRELK_TRY(oid_der_from_text(constraint.content_type, &Error::encoding));
    // canSource is the DEFAULT, so DER leaves it out; cannotSource is 1.
    if (!constraint.can_source) append(entry, Bytes{der::tag::kEnumerated, 0x01, 0x01});
    der::append_tlv(content, der::tag::kSequence, entry);
  }
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
