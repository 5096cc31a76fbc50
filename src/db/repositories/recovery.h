#pragma once
// The statements on the recovery tables of the shared database: whether
// recovery is configured, and the recovery audit trail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time/date_time.h"
#include "core/result.h"
#include "db/audit_chain.h"
#include "db/connection.h"
#include "db/error.h"

namespace grelk::db {

// One row of recovery_audit_log.
struct RecoveryAuditLogRow {
  std::int64_t id = 0;
  std::string session_token;
  std::int32_t recovery_level = 0;
  std::vector<std::int32_t> shares_used;
  std::string action_type;
  std::optional<std::string> action_target;
  std::optional<JsonText> action_details;
  core::UtcDateTime performed_at;
  std::string previous_hash;
  std::string entry_hash;
};

// One row of the audit log table as the repository selects it.
Result<RecoveryAuditLogRow, DbError> read_recovery_audit_row(const Row& row);

class RecoveryRepository {
 public:
  // Borrows the connection for its own lifetime.
  explicit RecoveryRepository(Connection& connection) : connection_(&connection) {}

  // The number of rows of recovery_config.
  Result<std::int64_t, DbError> count_config();
  // The newest rows first.
  Result<std::vector<RecoveryAuditLogRow>, DbError> get_audit_log(std::int64_t limit, std::int64_t offset);
  // Every row's link, oldest first.
  Result<std::vector<ChainLink>, DbError> get_chain_links();

 private:
  Connection* connection_;
};

}  // namespace grelk::db
