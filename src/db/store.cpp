/*
 * Maps the CA mirror tables to records and writes them with parameterised SQL on the lent
 * Connection. Each insert reads its RETURNING row back through one of the read_*_record helpers,
 * then appends an audit_log row. create_ca and create_certificate run the audit row as a second
 * statement outside any transaction, so a refused audit row leaves the insert in place.
 * create_certificates puts the inserts and their audit rows into one statement with CTEs. Both
 * revocation paths use revoke_unrevoked, which marks the certificate under its row lock before
 * inserting the revocation and event rows; each public caller then adds the audit row in the same
 * transaction.
 */
#include "db/store.h"

#include <nlohmann/json.hpp>

namespace grelk::db {
namespace {

using Json = nlohmann::ordered_json;

// Compact output (indent -1). Invalid UTF-8 inside a string is replaced instead of making dump
// throw. Json is ordered_json, so the text keeps insertion order, but the jsonb column stores keys
// in its own order, as the tests' read-back shows.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// serial_counter and created_at are read as non-optional, yet create_ca leaves them out of its
// INSERT, so they depend on the table's defaults being filled in before RETURNING *.
Result<CaRecord, DbError> read_ca_record(const Row& row) {
  CaRecord record;
  record.ca_id = GRELK_TRY(row.get<std::string>("ca_id"));
  record.ca_type = GRELK_TRY(row.get<std::string>("ca_type"));
  record.common_name = GRELK_TRY(row.get<std::string>("common_name"));
  record.certificate_der = GRELK_TRY(row.get<std::optional<Bytes>>("certificate_der"));
  // Read into SecretBytes under this column name, although create_ca writes the raw key bytes
  // here.
  record.encrypted_private_key = GRELK_TRY(row.get<std::optional<SecretBytes>>("encrypted_private_key"));
  record.key_nonce = GRELK_TRY(row.get<std::optional<Bytes>>("key_nonce"));
  record.algorithm = GRELK_TRY(row.get<std::string>("algorithm"));
  record.serial_counter = GRELK_TRY(row.get<std::int64_t>("serial_counter"));
  record.parent_ca_id = GRELK_TRY(row.get<std::optional<std::string>>("parent_ca_id"));
  record.not_before = GRELK_TRY(row.get<std::optional<core::UtcDateTime>>("not_before"));
  record.not_after = GRELK_TRY(row.get<std::optional<core::UtcDateTime>>("not_after"));
  record.created_at = GRELK_TRY(row.get<core::UtcDateTime>("created_at"));
  record.cdp_base_url = GRELK_TRY(row.get<std::optional<std::string>>("cdp_base_url"));
  record.aia_base_url = GRELK_TRY(row.get<std::optional<std::string>>("aia_base_url"));
  record.ocsp_url = GRELK_TRY(row.get<std::optional<std::string>>("ocsp_url"));
  return record;
}

// revoked and created_at are not in create_certificate's INSERT; RETURNING * brings back whatever
// the table filled in, for example revoked false.
Result<CertificateRecord, DbError> read_certificate_record(const Row& row) {
  CertificateRecord record;
  record.serial = GRELK_TRY(row.get<std::string>("serial"));
  record.subject_cn = GRELK_TRY(row.get<std::string>("subject_cn"));
  record.subject_dn = GRELK_TRY(row.get<std::string>("subject_dn"));
  record.issuer_id = GRELK_TRY(row.get<std::string>("issuer_id"));
  record.certificate_der = GRELK_TRY(row.get<Bytes>("certificate_der"));
  record.algorithm = GRELK_TRY(row.get<std::string>("algorithm"));
  record.profile = GRELK_TRY(row.get<std::string>("profile"));
  record.not_before = GRELK_TRY(row.get<core::UtcDateTime>("not_before"));
  record.not_after = GRELK_TRY(row.get<core::UtcDateTime>("not_after"));
  record.created_at = GRELK_TRY(row.get<core::UtcDateTime>("created_at"));
  record.revoked = GRELK_TRY(row.get<bool>("revoked"));
  return record;
}

// issuer_id is optional on the read side, but insert_revocation_rows always binds it from the
// marked certificate.
Result<RevocationRecord, DbError> read_revocation_record(const Row& row) {
  RevocationRecord record;
  record.serial = GRELK_TRY(row.get<std::string>("serial"));
  record.reason = GRELK_TRY(row.get<std::string>("reason"));
  record.revoked_at = GRELK_TRY(row.get<core::UtcDateTime>("revoked_at"));
  record.revoked_by = GRELK_TRY(row.get<std::string>("revoked_by"));
  record.invalidity_date = GRELK_TRY(row.get<std::optional<core::UtcDateTime>>("invalidity_date"));
  record.comment = GRELK_TRY(row.get<std::optional<std::string>>("comment"));
  record.issuer_id = GRELK_TRY(row.get<std::optional<std::string>>("issuer_id"));
  return record;
}

// The Params calls bind $1..$13 purely by call order, which must match the column list of the
// INSERT below. A new column has to go into both at the same position.
Result<CaRecord, DbError> PostgresStore::create_ca(const NewCa& ca) {
  Params params;
  // db_ca_type_text gives the stored text of the enum; for example, Intermediate is read back as
  // "intermediate".
  params.text(ca.ca_id).text(db_ca_type_text(ca.ca_type)).text(ca.common_name).bytea(ca.certificate_der);
  // Without a key cipher the key goes in as it is, and there is no nonce.
  params.bytea(ca.private_key_der ? std::optional<ByteView>(ca.private_key_der->view()) : std::nullopt);
  // The first bytea(std::nullopt) is $6, key_nonce, and is bound NULL on every call.
  params.bytea(std::nullopt).text(ca.algorithm).text(ca.parent_ca_id).timestamptz(ca.not_before);
  params.timestamptz(ca.not_after).text(ca.cdp_base_url).text(ca.aia_base_url).text(ca.ocsp_url);
  // RETURNING * lets the record carry the defaults, such as serial_counter 0, without a second
  // query.
  const Row row = GRELK_TRY(connection_.query_one(
      "INSERT INTO ca_state (ca_id, ca_type, common_name, certificate_der, encrypted_private_key, key_nonce, "
      "algorithm, parent_ca_id, not_before, not_after, cdp_base_url, aia_base_url, ocsp_url) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING *",
      params));
  CaRecord record = GRELK_TRY(read_ca_record(row));
  // The audit details hold common_name, algorithm and ca_type; the JSON writer escapes quotes and
  // backslashes in the name.
  const Json details = {{"common_name", ca.common_name},
                        {"algorithm", ca.algorithm},
                        {"ca_type", db_ca_type_text(ca.ca_type)}};
  // A separate statement after the insert has taken effect: when this fails the error is returned,
  // but the CA row is not removed.
  GRELK_TRY_VOID(audit(DbAuditAction::Kind::CaCreated, "system", DbAuditTarget::ca(ca.ca_id), json_text(details)));
  return record;
}

// GREATEST keeps the larger of the stored and given counters: with 7 stored, raising to 3 leaves
// 7. An id that matches no row updates zero rows and still succeeds. No audit row is written.
Result<void, DbError> PostgresStore::raise_serial_counter(std::string_view ca_id, std::int64_t counter) {
  GRELK_TRY(connection_.execute("UPDATE ca_state SET serial_counter = GREATEST(serial_counter, $2) WHERE ca_id = $1",
                                Params().text(ca_id).int8(counter)));
  return {};
}

Result<std::vector<CaRecord>, DbError> PostgresStore::list_cas() {
  // The rows come back sorted by common_name, so ids inserted as b, a, c with names Beta, Gamma,
  // Alpha list as c, b, a.
  const Rows rows = GRELK_TRY(connection_.query("SELECT * FROM ca_state ORDER BY common_name"));
  std::vector<CaRecord> records;
  records.reserve(rows.size());
  // GRELK_TRY inside the loop returns on the first row that does not read and discards the records
  // already built.
  for (const Row& row : rows) records.push_back(GRELK_TRY(read_ca_record(row)));
  return records;
}

// Nine parameters, bound in the INSERT's column order; revoked and created_at come from the table.
Result<CertificateRecord, DbError> PostgresStore::create_certificate(const NewCertificate& certificate) {
  Params params;
  params.text(certificate.serial).text(certificate.subject_cn).text(certificate.subject_dn);
  params.text(certificate.issuer_id).bytea(certificate.certificate_der).text(certificate.algorithm);
  params.text(certificate.profile).timestamptz(certificate.not_before).timestamptz(certificate.not_after);
  const Row row = GRELK_TRY(connection_.query_one(
      "INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
      "not_before, not_after) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *",
      params));
  CertificateRecord record = GRELK_TRY(read_certificate_record(row));
  const Json details = {{"subject_cn", certificate.subject_cn},
                        {"issuer_id", certificate.issuer_id},
                        {"profile", certificate.profile}};
  GRELK_TRY_VOID(audit(DbAuditAction::Kind::CertificateIssued, "system",
                       DbAuditTarget::certificate(certificate.serial), json_text(details)));
  return record;
}

// Returns one flag per input position. Serials the table already holds are skipped by ON CONFLICT
// DO NOTHING and stay false.
Result<std::vector<bool>, DbError> PostgresStore::create_certificates(std::span<const NewCertificate> certificates) {
  // All flags start false, and a flag is set only when the server reports that row inserted. An
  // empty span returns an empty vector without sending a statement.
  std::vector<bool> inserted(certificates.size(), false);
  if (certificates.empty()) return inserted;
  // One array per column, unnested into rows on the server: one statement
  // and one round trip for the lot.
  std::vector<std::string> serials, subject_cns, subject_dns, issuer_ids, algorithms, profiles;
  // Every column vector is filled in input order, so unnest's 1-based ordinality k names
  // certificates[k-1].
  std::vector<Bytes> ders;
  std::vector<core::UtcDateTime> not_befores, not_afters;
  for (const NewCertificate& certificate : certificates) {
    serials.push_back(certificate.serial);
    subject_cns.push_back(certificate.subject_cn);
    subject_dns.push_back(certificate.subject_dn);
    issuer_ids.push_back(certificate.issuer_id);
    ders.push_back(certificate.certificate_der);
    algorithms.push_back(certificate.algorithm);
    profiles.push_back(certificate.profile);
    not_befores.push_back(certificate.not_before);
    not_afters.push_back(certificate.not_after);
  }
  Params params;
  params.text_array(serials).text_array(subject_cns).text_array(subject_dns).text_array(issuer_ids);
  params.bytea_array(ders).text_array(algorithms).text_array(profiles);
  params.timestamptz_array(not_befores).timestamptz_array(not_afters);
  // $10 to $12 are computed on the client from the same action and target types audit() uses, so
  // batch rows match single-insert rows. The empty-id certificate target exists only to obtain its
  // type text.
  params.text(DbAuditAction(DbAuditAction::Kind::CertificateIssued).text()).text("system");
  params.text(DbAuditTarget::certificate("").type_text());
  // The audit details are the keys create_certificate writes.
  const Rows rows = GRELK_TRY(connection_.query(
      "WITH input AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::bytea[], "
      "$6::text[], $7::text[], $8::timestamptz[], $9::timestamptz[]) WITH ORDINALITY AS t (serial, subject_cn, "
      "subject_dn, issuer_id, certificate_der, algorithm, profile, not_before, not_after, ordinal)), "
      "inserted AS (INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, "
      "profile, not_before, not_after) SELECT serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, "
      "profile, not_before, not_after FROM input ORDER BY ordinal ON CONFLICT DO NOTHING RETURNING serial), "
      "audited AS (INSERT INTO audit_log (action, actor, target_type, target_id, details) "
      "SELECT $10, $11, $12, input.serial, jsonb_build_object('subject_cn', input.subject_cn, 'issuer_id', "
      "input.issuer_id, 'profile', input.profile) FROM inserted JOIN input USING (serial) ORDER BY input.ordinal) "
      "SELECT input.ordinal FROM inserted JOIN input USING (serial)",
      params));
  // The final SELECT joins inserted back to input, so only rows that were actually written return
  // an ordinal; the audited CTE uses the same join, so a skipped serial gets no audit row either.
  // Example: the batch 003, 002 (taken), 001 returns ordinals 1 and 3, giving {true, false, true}.
  for (const Row& row : rows) {
    const std::int64_t ordinal = GRELK_TRY(row.get<std::int64_t>("ordinal"));
    // The test for less than 1 comes first, so the unsigned cast only sees positive values. An
    // ordinal past the input size is reported as a decode error instead of being used as an index.
    if (ordinal < 1 || static_cast<std::uint64_t>(ordinal) > inserted.size()) {
      return unexpected(DbError(ClientError::decode("ordinal", "position " + std::to_string(ordinal) +
                                                                   " outside the rows sent")));
    }
    // Ordinals start at 1; vector positions start at 0.
    inserted[static_cast<std::size_t>(ordinal - 1)] = true;
  }
  return inserted;
}

Result<std::vector<CertificateRecord>, DbError> PostgresStore::list_certificates() {
  // The rows come back in the order the serial column compares.
  const Rows rows = GRELK_TRY(connection_.query("SELECT * FROM certificates ORDER BY serial"));
  std::vector<CertificateRecord> records;
  records.reserve(rows.size());
  for (const Row& row : rows) records.push_back(GRELK_TRY(read_certificate_record(row)));
  return records;
}

namespace {

// An audit row, on a connection or inside a transaction.
template <typename Session>
Result<void, DbError> insert_audit(Session& session, const DbAuditAction& action, std::string_view actor,
                                   const DbAuditTarget& target, std::optional<std::string_view> details_json) {
  // Session is a Connection (from audit) or a Transaction (from the revocation paths); both are
  // called as execute(sql, params). A nullopt details_json binds NULL; otherwise the text goes
  // into a jsonb parameter, and text that is not JSON fails the statement.
  Params params;
  params.text(action.text()).text(actor).text(target.type_text()).text(target.id()).jsonb(details_json);
  GRELK_TRY(session.execute(
      "INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)", params));
  return {};
}

// The audit row "certificate_revoked" of a recorded revocation.
template <typename Session>
Result<void, DbError> insert_revocation_audit(Session& session, const NewRevocation& revocation) {
  // The comment key is always present and holds null when the revocation has none, so every
  // revocation audit row has the same keys.
  Json details = {{"reason", revocation_reason_text(revocation.reason)}, {"comment", nullptr}};
  if (revocation.comment) details["comment"] = *revocation.comment;
  return insert_audit(session, DbAuditAction::Kind::CertificateRevoked, revocation.revoked_by,
                      DbAuditTarget::certificate(revocation.serial), json_text(details));
}

// The revocation's row and its event, inside the caller's transaction.
Result<RevocationRecord, DbError> insert_revocation_rows(Transaction& transaction, const NewRevocation& revocation,
                                                         const std::string& issuer) {
  // The reason's stored name, for example "caCompromise"; the events row also gets its numeric
  // code.
  const std::string_view reason = revocation_reason_text(revocation.reason);
  Params params;
  params.text(revocation.serial).text(reason).text(revocation.revoked_by).timestamptz(revocation.invalidity_date);
  // $1..$6 are bound on every call. A given revoked_at is bound last and so becomes $7.
  params.text(revocation.comment).text(issuer);
  // Without a time of its own the row takes the table's default.
  std::string insert =
      "INSERT INTO revocations (serial, reason, revoked_by, invalidity_date, comment, issuer_id) "
      "VALUES ($1, $2, $3, $4, $5, $6) RETURNING *";
  // Two statement texts are used instead of binding NULL, because an explicit NULL would be stored
  // as NULL rather than taking the column default.
  if (revocation.revoked_at) {
    params.timestamptz(revocation.revoked_at);
    insert =
        "INSERT INTO revocations (serial, reason, revoked_by, invalidity_date, comment, issuer_id, revoked_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *";
  }
  // RETURNING * brings back the defaulted revoked_at when none was given.
  const Row row = GRELK_TRY(transaction.query_one(insert, params));
  RevocationRecord record = GRELK_TRY(read_revocation_record(row));
  Params event;
  // Event parameters: $1 issuer, $2 serial, $3 reason name, $4 reason code, $5 actor, $6
  // revoked_at. The SQL lists $6 before $5, matching its own column order.
  event.text(issuer).text(revocation.serial).text(reason).int4(revocation_reason_code(revocation.reason));
  event.text(revocation.revoked_by).timestamptz(revocation.revoked_at);
  // With no time given, COALESCE($6, NOW()) uses NOW(), which stays fixed for the transaction; the
  // tests expect this to equal the revocation row's defaulted revoked_at.
  GRELK_TRY(transaction.execute(
      "INSERT INTO revocation_events (event_type, ca_id, certificate_serial, reason, reason_code, revoked_at, "
      "actor) VALUES ('CertificateRevoked', $1, $2, $3, $4, COALESCE($6, NOW()), $5)",
      event));
  return record;
}

// The marking and the rows of a revocation, without its audit row; any
// issuer when none is given.
Result<std::optional<RevocationRecord>, DbError> revoke_unrevoked(
    Transaction& transaction, const NewRevocation& revocation, std::optional<std::string_view> issuer_id) {
  // Concurrent writers of the same certificate wait here for each other's
  // row lock, and then see the row as the first left it: only the first
  // changes it, and only that one goes on to record the revocation.
  Params params;
  // The issuer, when present, is $2, and the statement chosen below uses exactly as many
  // parameters as were bound here.
  params.text(revocation.serial);
  if (issuer_id) params.text(*issuer_id);
  const Rows marked = GRELK_TRY(transaction.query(
      issuer_id ? "UPDATE certificates SET revoked = true WHERE serial = $1 AND issuer_id = $2 AND revoked = false "
                  "RETURNING issuer_id"
                : "UPDATE certificates SET revoked = true WHERE serial = $1 AND revoked = false RETURNING issuer_id",
      params));
  // Zero rows means the serial is unknown, belongs to another issuer, or is already revoked. All
  // three return an empty optional, and nothing has been written.
  if (marked.empty()) return std::optional<RevocationRecord>();
  // The issuer is taken from the certificate row itself, so a call without issuer_id still records
  // the certificate's CA.
  const std::string issuer = GRELK_TRY(marked[0].get<std::string>("issuer_id"));
  return GRELK_TRY(insert_revocation_rows(transaction, revocation, issuer));
}

}  // namespace

Result<std::optional<RevocationRecord>, DbError> PostgresStore::revoke_certificate(Transaction& transaction,
                                                                                  const NewRevocation& revocation) {
  // No commit here: the caller's transaction decides whether the marking, the revocation and event
  // rows, and the audit row persist.
  std::optional<RevocationRecord> record = GRELK_TRY(revoke_unrevoked(transaction, revocation, std::nullopt));
  // The audit row is written only when this call marked the certificate.
  if (record) GRELK_TRY_VOID(insert_revocation_audit(transaction, revocation));
  return record;
}

Result<std::optional<RevocationRecord>, DbError> PostgresStore::record_revocation(const NewRevocation& revocation,
                                                                                  std::string_view issuer_id) {
  // A local transaction: any GRELK_TRY failure below returns before the commit, and the tests
  // expect nothing to remain afterwards.
  Transaction transaction = GRELK_TRY(connection_.begin());
  std::optional<RevocationRecord> record = GRELK_TRY(revoke_unrevoked(transaction, revocation, issuer_id));
  // Returning here also skips the commit; the UPDATE matched no row, so nothing is lost.
  if (!record) return record;
  GRELK_TRY_VOID(insert_revocation_audit(transaction, revocation));
  // A failed commit is returned as the call's error, even though the record was already built.
  GRELK_TRY_VOID(transaction.commit());
  return record;
}

Result<void, DbError> PostgresStore::audit(const DbAuditAction& action, std::string_view actor,
                                           const DbAuditTarget& target, std::optional<std::string_view> details_json) {
  // Runs directly on the connection, not in any transaction of this store's.
  return insert_audit(connection_, action, actor, target, details_json);
}

}  // namespace grelk::db
