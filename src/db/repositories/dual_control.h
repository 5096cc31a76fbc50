#pragma once
// The statements on the dual-control tables of the shared database: the
// configuration row, the stored level of each operation, approvals, request
// states and the dual-control audit trail.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/time/date_time.h"
#include "core/result.h"
#include "db/audit_chain.h"
#include "db/connection.h"
#include "db/error.h"

namespace grelk::db {

// The row of dual_control_config with id 1.
struct DualControlConfigRow {
  std::int32_t approval_timeout_secs = 0;
  bool require_different_users = false;
  bool require_different_sessions = false;
  core::UtcDateTime updated_at;
  std::optional<std::string> updated_by;
};

// One row of dual_control_audit_log.
struct DualControlAuditRow {
  std::int64_t id = 0;
  std::string request_id;
  std::string operation_name;
  JsonText operation_details;
  std::string initiated_by;
  std::vector<std::string> approvers;
  core::UtcDateTime completed_at;
  std::string result;
  std::string previous_hash;
  std::string entry_hash;
};

// One row of the audit log table as the repository selects it.
Result<DualControlAuditRow, DbError> read_dual_control_audit_row(const Row& row);

class DualControlRepository {
 public:
  // Borrows the connection for its own lifetime.
  explicit DualControlRepository(Connection& connection) : connection_(&connection) {}

  // Fails (query returned no rows) when there is no row with id 1.
  Result<DualControlConfigRow, DbError> get_config();
  // (operation_name, control_level) of every stored row, as stored.
  Result<std::vector<std::pair<std::string, std::string>>, DbError> get_operation_levels();
  // Inserts or replaces the operation's row.
  Result<void, DbError> set_operation_level(const std::string& operation_name, const std::string& level,
                                            const std::string& updated_by);

  Result<bool, DbError> has_approved(const std::string& request_id, const std::string& approver);
  // A second approval by the same approver is not stored again.
  Result<void, DbError> record_approval(const std::string& request_id, const std::string& approver,
                                        const std::optional<std::string>& session_id);
  // completed_at becomes now for APPROVED and CANCELLED, else NULL.
  Result<void, DbError> update_request_status(const std::string& request_id, const std::string& status);
  // Appends the audit row of an ended request and returns its id; the
  // database fills in the time and the chain hashes.
  Result<std::int64_t, DbError> log_completion(const std::string& request_id, const std::string& operation_name,
                                               const std::string& details_json, const std::string& initiated_by,
                                               const std::vector<std::string>& approvers, const std::string& result);

  // The newest rows first.
  Result<std::vector<DualControlAuditRow>, DbError> get_audit_log(std::int64_t limit, std::int64_t offset);
  // Every row's link, oldest first.
  Result<std::vector<ChainLink>, DbError> get_chain_links();

 private:
  Connection* connection_;
};

}  // namespace grelk::db
