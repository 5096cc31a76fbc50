#pragma once
// The rows of the CA mirror tables as the shell writes and reads them:
// ca_state, certificates, revocations, revocation_events, crl_cache and
// audit_log. The web service owns these tables; the shell only reads and
// writes rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crl/reason.h"
#include "core/time/date_time.h"
#include "core/secret_bytes.h"

namespace grelk::db {

// The CA kind as ca_state.ca_type spells it.
enum class DbCaType { Root, Intermediate, Software };
// "root", "intermediate", "software".
std::string_view db_ca_type_text(DbCaType type);

// The insert record of ca_state.
struct NewCa {
  std::string ca_id;
  DbCaType ca_type = DbCaType::Root;
  std::string common_name;
  std::optional<Bytes> certificate_der;
  std::optional<SecretBytes> private_key_der;  // unencrypted PKCS#8
  std::string algorithm;                       // display text: "ECDSA P-256", "RSA-3072-PSS", ...
  std::optional<std::string> parent_ca_id;
  std::optional<core::UtcDateTime> not_before;
  std::optional<core::UtcDateTime> not_after;
  std::optional<std::string> cdp_base_url;
  std::optional<std::string> aia_base_url;
  std::optional<std::string> ocsp_url;
};

// One ca_state row.
struct CaRecord {
  std::string ca_id;
  std::string ca_type;
  std::string common_name;
  std::optional<Bytes> certificate_der;
  // Unencrypted PKCS#8 when key_nonce is NULL, as every row the shell writes.
  std::optional<SecretBytes> encrypted_private_key;
  std::optional<Bytes> key_nonce;
  std::string algorithm;
  std::int64_t serial_counter = 0;
  std::optional<std::string> parent_ca_id;
  std::optional<core::UtcDateTime> not_before;
  std::optional<core::UtcDateTime> not_after;
  core::UtcDateTime created_at;
  std::optional<std::string> cdp_base_url;
  std::optional<std::string> aia_base_url;
  std::optional<std::string> ocsp_url;
};

// The insert record of certificates.
struct NewCertificate {
  std::string serial;
  std::string subject_cn;
  std::string subject_dn;
  std::string issuer_id;
  Bytes certificate_der;
  std::string algorithm;
  std::string profile;
  core::UtcDateTime not_before;
  core::UtcDateTime not_after;
};

// One certificates row.
struct CertificateRecord {
  std::string serial;
  std::string subject_cn;
  std::string subject_dn;
  std::string issuer_id;
  Bytes certificate_der;
  std::string algorithm;
  std::string profile;
  core::UtcDateTime not_before;
  core::UtcDateTime not_after;
  core::UtcDateTime created_at;
  bool revoked = false;
};

// One revocations row.
struct RevocationRecord {
  std::string serial;
  std::string reason;
  core::UtcDateTime revoked_at;
  std::string revoked_by;
  std::optional<core::UtcDateTime> invalidity_date;
  std::optional<std::string> comment;
  std::optional<std::string> issuer_id;
};

// The revocation reasons: RFC 5280 CRLReason, as the CRL encoder has them.
using DbRevocationReason = core::crl::ReasonCode;
// The RFC 5280 name in camel case: "keyCompromise", "removeFromCRL", ...
std::string_view revocation_reason_text(DbRevocationReason reason);
// Its CRLReason code: 0 to 10 without 7.
std::int32_t revocation_reason_code(DbRevocationReason reason);
// Exactly one of the ten names (case matters).
std::optional<DbRevocationReason> revocation_reason_from_text(std::string_view text);

// What revoke_certificate records.
struct NewRevocation {
  std::string serial;
  DbRevocationReason reason = DbRevocationReason::Unspecified;
  std::string revoked_by;
  // When the certificate was revoked; the database's current time when absent.
  std::optional<core::UtcDateTime> revoked_at;
  std::optional<core::UtcDateTime> invalidity_date;
  std::optional<std::string> comment;
};

// The value of audit_log.action.
class DbAuditAction {
 public:
  enum class Kind {
    CaCreated,
    CaUpdated,
    CertificateIssued,
    CertificateRevoked,
    CrlGenerated,
    LoginSuccess,
    LoginFailed,
    RequestCreated,
    RequestApproved,
    RequestRejected,
    RequestIssued,
    Custom,
  };
  DbAuditAction(Kind kind) : kind_(kind) {}
  static DbAuditAction custom(std::string text);

  Kind kind() const { return kind_; }
  // "ca_created", ..., or the custom text.
  std::string_view text() const;

 private:
  Kind kind_;
  std::string custom_;
};

// The object of an audit row: audit_log.target_type and target_id.
class DbAuditTarget {
 public:
  enum class Kind { Ca, Certificate, Crl, User, Request, System };
  static DbAuditTarget ca(std::string id) { return {Kind::Ca, std::move(id)}; }
  static DbAuditTarget certificate(std::string serial) { return {Kind::Certificate, std::move(serial)}; }
  static DbAuditTarget crl(std::string id) { return {Kind::Crl, std::move(id)}; }
  static DbAuditTarget user(std::string id) { return {Kind::User, std::move(id)}; }
  static DbAuditTarget request(std::string id) { return {Kind::Request, std::move(id)}; }
  static DbAuditTarget system() { return {Kind::System, std::nullopt}; }

  Kind kind() const { return kind_; }
  // "ca", "certificate", "crl", "user", "request", "system".
  std::string_view type_text() const;
  // Nothing for System.
  const std::optional<std::string>& id() const { return id_; }

 private:
  DbAuditTarget(Kind kind, std::optional<std::string> id) : kind_(kind), id_(std::move(id)) {}

  Kind kind_;
  std::optional<std::string> id_;
};

}  // namespace grelk::db
