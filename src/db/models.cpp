/*
 * Gives the text that the ca_state, revocations and audit_log columns hold for the layer's enums
 * and audit values. It also parses revocation reason names back, matching them against the CRL
 * encoder's kReasons table.
 */
#include "db/models.h"

namespace grelk::db {

std::string_view db_ca_type_text(DbCaType type) {
  switch (type) {
    case DbCaType::Root: return "root";
    case DbCaType::Intermediate: return "intermediate";
    case DbCaType::Software: return "software";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer.
  return "root";
}

std::string_view revocation_reason_text(DbRevocationReason reason) {
  for (const auto& entry : core::crl::kReasons) {
    if (entry.code == reason) return entry.name;
  }
  // A reason missing from kReasons is written as "unspecified".
  return "unspecified";
}

// The code is the enumerator's own value, so ReasonCode's numbering must follow CRLReason.
std::int32_t revocation_reason_code(DbRevocationReason reason) { return static_cast<std::int32_t>(reason); }

std::optional<DbRevocationReason> revocation_reason_from_text(std::string_view text) {
  // Exactly one of the names: "keycompromise" is none of them here.
  for (const auto& entry : core::crl::kReasons) {
    if (entry.name == text) return entry.code;
  }
  return std::nullopt;
}

DbAuditAction DbAuditAction::custom(std::string text) {
  DbAuditAction action(Kind::Custom);
  // custom_ is set only here; actions built from a Kind keep it empty.
  action.custom_ = std::move(text);
  return action;
}

std::string_view DbAuditAction::text() const {
  switch (kind_) {
    case Kind::CaCreated: return "ca_created";
    case Kind::CaUpdated: return "ca_updated";
    case Kind::CertificateIssued: return "certificate_issued";
    case Kind::CertificateRevoked: return "certificate_revoked";
    case Kind::CrlGenerated: return "crl_generated";
    case Kind::LoginSuccess: return "login_success";
    case Kind::LoginFailed: return "login_failed";
    case Kind::RequestCreated: return "request_created";
    case Kind::RequestApproved: return "request_approved";
    case Kind::RequestRejected: return "request_rejected";
    case Kind::RequestIssued: return "request_issued";
    // The view points into custom_, so it lives only as long as this action.
    case Kind::Custom: return custom_;
  }
  // An out-of-range kind yields custom_, which is empty unless custom() built the action.
  return custom_;
}

std::string_view DbAuditTarget::type_text() const {
  switch (kind_) {
    case Kind::Ca: return "ca";
    case Kind::Certificate: return "certificate";
    case Kind::Crl: return "crl";
    case Kind::User: return "user";
    case Kind::Request: return "request";
    case Kind::System: return "system";
  }
  return "system";
}

}  // namespace grelk::db
