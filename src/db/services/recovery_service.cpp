/*
 * Turns each ServiceError kind into a user-facing message and a short debug tag. RecoveryService
 * forwards its three queries to its RecoveryRepository, and GRELK_TRY turns any DbError into a
 * Database ServiceError through the implicit constructor.
 */
#include "db/services/recovery_service.h"

namespace grelk::db::recovery {

std::string ServiceError::message() const {
  switch (kind_) {
    // Only the DbError constructor sets database_ and gives kind Database; the private Kind
    // constructor is called only with the other three kinds, so the dereference has a value.
    case Kind::Database: return "Database error: " + database_->message();
    case Kind::NotConfigured: return "Recovery not configured";
    case Kind::NoSession: return "No active recovery session";
    case Kind::SessionExpired: return "Recovery session expired";
  }
  // Reached only for a kind value outside the four enumerators; both methods then return an empty
  // string.
  return {};
}

std::string ServiceError::debug() const {
  switch (kind_) {
    case Kind::Database: return "Database(" + database_->debug() + ")";
    case Kind::NotConfigured: return "NotConfigured";
    case Kind::NoSession: return "NoSession";
    case Kind::SessionExpired: return "SessionExpired";
  }
  return {};
}

Result<bool, ServiceError> RecoveryService::is_configured() { return GRELK_TRY(repository_.count_config()) > 0; }

Result<std::vector<RecoveryAuditLogRow>, ServiceError> RecoveryService::get_audit_log(std::int64_t limit) {
  // The offset is fixed at zero, so callers get at most the first `limit` rows the repository
  // returns, with no paging.
  return GRELK_TRY(repository_.get_audit_log(limit, 0));
}

Result<std::vector<ChainLink>, ServiceError> RecoveryService::get_chain_links() {
  return GRELK_TRY(repository_.get_chain_links());
}

}  // namespace grelk::db::recovery
