#pragma once
// The recovery views of one command: whether share-based recovery is
// configured, and the recovery audit trail. Recovery sessions themselves are
// not part of this system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/audit_chain.h"
#include "db/error.h"
#include "db/repositories/recovery.h"

namespace grelk::db::recovery {

class ServiceError {
 public:
  // Only Database is ever produced here: no session can be opened.
  enum class Kind { Database, NotConfigured, NoSession, SessionExpired };

  ServiceError(DbError error) : kind_(Kind::Database), database_(std::move(error)) {}
  static ServiceError not_configured() { return ServiceError(Kind::NotConfigured); }
  static ServiceError no_session() { return ServiceError(Kind::NoSession); }
  static ServiceError session_expired() { return ServiceError(Kind::SessionExpired); }

  Kind kind() const { return kind_; }
  // "Database error: {}", "Recovery not configured", "No active recovery
  // session", "Recovery session expired".
  std::string message() const;
  // Database(...), NotConfigured, NoSession, SessionExpired.
  std::string debug() const;

 private:
  explicit ServiceError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<DbError> database_;
};

class RecoveryService {
 public:
  // Borrows the connection for its own lifetime.
  explicit RecoveryService(Connection& connection) : repository_(connection) {}

  // At least one row in recovery_config.
  Result<bool, ServiceError> is_configured();
  Result<std::vector<RecoveryAuditLogRow>, ServiceError> get_audit_log(std::int64_t limit);
  Result<std::vector<ChainLink>, ServiceError> get_chain_links();

 private:
  RecoveryRepository repository_;
};

}  // namespace grelk::db::recovery
