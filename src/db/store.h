#pragma once
// PostgresStore: the CA mirror tables (ca_state, certificates, revocations,
// revocation_events, audit_log) as `db sync`, `db status` and the
// administrator commands reach them. It works on a connection its caller
// opened and lends; it keeps nothing else and caches nothing.
//
// Every failure is DbError::Database with the client's error; a row that a
// unique key refuses is one too (is_unique_violation()).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/connection.h"
#include "db/error.h"
#include "db/models.h"

namespace grelk::db {

// The readers of whole rows ("SELECT *" or "RETURNING *"), column by column
// by name in field order: the first column missing, of another type or NULL
// where the field is not optional fails the read.
Result<CaRecord, DbError> read_ca_record(const Row& row);
Result<CertificateRecord, DbError> read_certificate_record(const Row& row);
Result<RevocationRecord, DbError> read_revocation_record(const Row& row);

class PostgresStore {
 public:
  explicit PostgresStore(Connection& connection) : connection_(connection) {}

  // Inserts the CA with its key as given (unencrypted PKCS#8; key_nonce
  // NULL), then an audit row "ca_created". When the audit insert fails the
  // CA row stays and the call fails.
  Result<CaRecord, DbError> create_ca(const NewCa& ca);
  // Raises the CA's serial_counter to `counter`, never lowering it, in one
  // statement: a higher value written meanwhile by another writer (the web
  // service issuing from it) stays. A CA id that matches no row changes
  // nothing.
  Result<void, DbError> raise_serial_counter(std::string_view ca_id, std::int64_t counter);
  // Every CA, by common name.
  Result<std::vector<CaRecord>, DbError> list_cas();

  // Inserts the certificate, then an audit row "certificate_issued"; as for
  // create_ca when the audit insert fails.
  Result<CertificateRecord, DbError> create_certificate(const NewCertificate& certificate);
  // The certificates in one statement, each with its audit row
  // "certificate_issued", in the given order. A certificate whose serial a
  // unique key already holds (written by another writer, even one still
  // committing) is passed over: the result tells, by position, which were
  // inserted. Any other failure fails the whole statement.
  Result<std::vector<bool>, DbError> create_certificates(std::span<const NewCertificate> certificates);
  // Every certificate, by serial.
  Result<std::vector<CertificateRecord>, DbError> list_certificates();

  // The revocation of the certificate of that serial, in the caller's
  // transaction, recorded only by the writer that switches it from not
  // revoked to revoked: the row is marked revoked where it is not yet (its
  // row lock orders concurrent writers, the web service's among them), and
  // only when that changed it, the revocation (with the certificate's
  // issuer), its event and its audit row "certificate_revoked" are
  // inserted. They stand or fall with the caller's transaction, so a
  // revocation is never recorded without its audit row. Nothing when no
  // certificate has the serial or it is revoked already: a second writer
  // never adds a second revocation. A failure leaves the transaction
  // refusing every further statement: a caller that goes on after one runs
  // the call in a nested transaction.
  Result<std::optional<RevocationRecord>, DbError> revoke_certificate(Transaction& transaction,
                                                                      const NewRevocation& revocation);
  // The revocation of the certificate that `issuer_id` issued under that
  // serial (nothing also when the serial is another CA's), with its audit
  // row, in a transaction of its own: a failure anywhere records nothing.
  Result<std::optional<RevocationRecord>, DbError> record_revocation(const NewRevocation& revocation,
                                                                     std::string_view issuer_id);

  // Appends an audit row; `details_json` is a JSON object's text, or NULL.
  Result<void, DbError> audit(const DbAuditAction& action, std::string_view actor, const DbAuditTarget& target,
                              std::optional<std::string_view> details_json = std::nullopt);

  // For statements of the caller's own.
  Connection& connection() { return connection_; }

 private:
  Connection& connection_;
};

}  // namespace grelk::db
