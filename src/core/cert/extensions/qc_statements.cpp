/*
 * Encodes a list of QC statements as a SEQUENCE of SEQUENCEs, each holding an OID and optional
 * ready-made DER. An empty list is refused.
 */
#include "core/cert/extensions/qc_statements.h"

#include "core/cert/extensions/oid_text.h"
#include "core/der/writer.h"

namespace grelk::core {

Result<Bytes, Error> QcStatements::to_der() const {
  if (statements.empty()) return unexpected(Error::encoding("QC statements must have at least one statement"));
  Bytes content;
  for (const auto& statement : statements) {
    Bytes entry = GRELK_TRY(oid_der_from_text(statement.statement_id, &Error::encoding));
    // The statement info is already DER and is appended without checks.
    if (statement.statement_info) append(entry, *statement.statement_info);
    der::append_tlv(content, der::tag::kSequence, entry);
  }
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
