#include "db/models.h"

#include <array>

namespace grelk::db {
namespace {

struct ReasonText {
  DbRevocationReason reason;
  std::string_view text;
  std::int32_t code;
};

constexpr std::array<ReasonText, 10> kReasons = {{
    {DbRevocationReason::Unspecified, "unspecified", 0},
    {DbRevocationReason::KeyCompromise, "keyCompromise", 1},
    {DbRevocationReason::CaCompromise, "caCompromise", 2},
    {DbRevocationReason::AffiliationChanged, "affiliationChanged", 3},
    {DbRevocationReason::Superseded, "superseded", 4},
    {DbRevocationReason::CessationOfOperation, "cessationOfOperation", 5},
    {DbRevocationReason::CertificateHold, "certificateHold", 6},
    {DbRevocationReason::RemoveFromCrl, "removeFromCRL", 8},
    {DbRevocationReason::PrivilegeWithdrawn, "privilegeWithdrawn", 9},
    {DbRevocationReason::AaCompromise, "aaCompromise", 10},
}};

}  // namespace

std::string_view db_ca_type_text(DbCaType type) {
  switch (type) {
    case DbCaType::Root: return "root";
    case DbCaType::Intermediate: return "intermediate";
    case DbCaType::Software: return "software";
  }
  return "root";
}

std::string_view revocation_reason_text(DbRevocationReason reason) {
  return kReasons[static_cast<std::size_t>(reason)].text;
}

std::int32_t revocation_reason_code(DbRevocationReason reason) {
  return kReasons[static_cast<std::size_t>(reason)].code;
}

std::optional<DbRevocationReason> revocation_reason_from_text(std::string_view text) {
  for (const auto& entry : kReasons) {
    if (entry.text == text) return entry.reason;
  }
  return std::nullopt;
}

DbAuditAction DbAuditAction::custom(std::string text) {
  DbAuditAction action(Kind::Custom);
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
    case Kind::Custom: return custom_;
  }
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
