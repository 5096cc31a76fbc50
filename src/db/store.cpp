#include "db/store.h"

#include <nlohmann/json.hpp>

namespace grelk::db {
namespace {

using Json = nlohmann::ordered_json;

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<CaRecord, DbError> read_ca_record(const Row& row) {
  CaRecord record;
  record.ca_id = GRELK_TRY(row.get<std::string>("ca_id"));
  record.ca_type = GRELK_TRY(row.get<std::string>("ca_type"));
  record.common_name = GRELK_TRY(row.get<std::string>("common_name"));
  record.certificate_der = GRELK_TRY(row.get<std::optional<Bytes>>("certificate_der"));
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

Result<CaRecord, DbError> PostgresStore::create_ca(const NewCa& ca) {
  Params params;
  params.text(ca.ca_id).text(db_ca_type_text(ca.ca_type)).text(ca.common_name).bytea(ca.certificate_der);
  // Without a key cipher the key goes in as it is, and there is no nonce.
  params.bytea(ca.private_key_der ? std::optional<ByteView>(ca.private_key_der->view()) : std::nullopt);
  params.bytea(std::nullopt).text(ca.algorithm).text(ca.parent_ca_id).timestamptz(ca.not_before);
  params.timestamptz(ca.not_after).text(ca.cdp_base_url).text(ca.aia_base_url).text(ca.ocsp_url);
  const Row row = GRELK_TRY(connection_.query_one(
      "INSERT INTO ca_state (ca_id, ca_type, common_name, certificate_der, encrypted_private_key, key_nonce, "
      "algorithm, parent_ca_id, not_before, not_after, cdp_base_url, aia_base_url, ocsp_url) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING *",
      params));
  CaRecord record = GRELK_TRY(read_ca_record(row));
  const Json details = {{"common_name", ca.common_name},
                        {"algorithm", ca.algorithm},
                        {"ca_type", db_ca_type_text(ca.ca_type)}};
  GRELK_TRY_VOID(audit(DbAuditAction::Kind::CaCreated, "system", DbAuditTarget::ca(ca.ca_id), json_text(details)));
  return record;
}

Result<void, DbError> PostgresStore::set_serial_counter(std::string_view ca_id, std::int64_t counter) {
  GRELK_TRY(connection_.execute("UPDATE ca_state SET serial_counter = $2 WHERE ca_id = $1",
                                Params().text(ca_id).int8(counter)));
  return {};
}

Result<std::vector<CaRecord>, DbError> PostgresStore::list_cas() {
  const Rows rows = GRELK_TRY(connection_.query("SELECT * FROM ca_state ORDER BY common_name"));
  std::vector<CaRecord> records;
  records.reserve(rows.size());
  for (const Row& row : rows) records.push_back(GRELK_TRY(read_ca_record(row)));
  return records;
}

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

Result<std::vector<CertificateRecord>, DbError> PostgresStore::list_certificates() {
  const Rows rows = GRELK_TRY(connection_.query("SELECT * FROM certificates ORDER BY serial"));
  std::vector<CertificateRecord> records;
  records.reserve(rows.size());
  for (const Row& row : rows) records.push_back(GRELK_TRY(read_certificate_record(row)));
  return records;
}

Result<RevocationRecord, DbError> PostgresStore::revoke_certificate(const NewRevocation& revocation) {
  const std::string_view reason = revocation_reason_text(revocation.reason);
  RevocationRecord record;
  {
    Transaction transaction = GRELK_TRY(connection_.begin());
    const auto found = GRELK_TRY(transaction.query_optional("SELECT issuer_id FROM certificates WHERE serial = $1",
                                                            Params().text(revocation.serial)));
    std::optional<std::string> issuer;
    if (found) issuer = GRELK_TRY(found->get<std::string>("issuer_id"));
    GRELK_TRY(transaction.execute("UPDATE certificates SET revoked = true WHERE serial = $1",
                                  Params().text(revocation.serial)));
    Params params;
    params.text(revocation.serial).text(reason).text(revocation.revoked_by).timestamptz(revocation.invalidity_date);
    params.text(revocation.comment).text(issuer);
    // Without a time of its own the row takes the table's default.
    std::string insert =
        "INSERT INTO revocations (serial, reason, revoked_by, invalidity_date, comment, issuer_id) "
        "VALUES ($1, $2, $3, $4, $5, $6) RETURNING *";
    if (revocation.revoked_at) {
      params.timestamptz(revocation.revoked_at);
      insert =
          "INSERT INTO revocations (serial, reason, revoked_by, invalidity_date, comment, issuer_id, revoked_at) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *";
    }
    const Row row = GRELK_TRY(transaction.query_one(insert, params));
    record = GRELK_TRY(read_revocation_record(row));
    if (issuer) {
      Params event;
      event.text(issuer).text(revocation.serial).text(reason).int4(revocation_reason_code(revocation.reason));
      event.text(revocation.revoked_by).timestamptz(revocation.revoked_at);
      GRELK_TRY(transaction.execute(
          "INSERT INTO revocation_events (event_type, ca_id, certificate_serial, reason, reason_code, revoked_at, "
          "actor) VALUES ('CertificateRevoked', $1, $2, $3, $4, COALESCE($6, NOW()), $5)",
          event));
    }
    GRELK_TRY_VOID(transaction.commit());
  }
  Json details = {{"reason", reason}, {"comment", nullptr}};
  if (revocation.comment) details["comment"] = *revocation.comment;
  GRELK_TRY_VOID(audit(DbAuditAction::Kind::CertificateRevoked, revocation.revoked_by,
                       DbAuditTarget::certificate(revocation.serial), json_text(details)));
  return record;
}

Result<void, DbError> PostgresStore::audit(const DbAuditAction& action, std::string_view actor,
                                           const DbAuditTarget& target, std::optional<std::string_view> details_json) {
  Params params;
  params.text(action.text()).text(actor).text(target.type_text()).text(target.id()).jsonb(details_json);
  GRELK_TRY(connection_.execute(
      "INSERT INTO audit_log (action, actor, target_type, target_id, details) VALUES ($1, $2, $3, $4, $5)", params));
  return {};
}

}  // namespace grelk::db
