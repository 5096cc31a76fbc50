#pragma once
// Dual control for one command: the stored configuration and levels loaded
// into a fresh approval manager, level changes within each category's
// limits, approvals and cancellations of the requests the manager holds, and
// the dual-control audit trail.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/dual_control/approval.h"
#include "core/dual_control/manager.h"
#include "core/dual_control/operations.h"
#include "core/result.h"
#include "db/audit_chain.h"
#include "db/error.h"
#include "db/repositories/dual_control.h"

namespace grelk::db::dual_control {

class ServiceError {
 public:
  enum class Kind { Database, Config, Approval, RequestNotFound };

  ServiceError(DbError error) : detail_(std::move(error)) {}
  ServiceError(core::LevelLimitError error) : detail_(std::move(error)) {}
  ServiceError(core::ApprovalError error) : detail_(std::move(error)) {}
  static ServiceError request_not_found() { return ServiceError(std::monostate{}); }

  Kind kind() const;
  // "Database error: {}", "Config error: {}", "Approval error: {}", "Request not found".
  std::string message() const;
  // Database(...), Config(BelowMinimum { ... }), Approval(NotFound), RequestNotFound.
  std::string debug() const;

 private:
  explicit ServiceError(std::monostate) {}
  std::variant<std::monostate, DbError, core::LevelLimitError, core::ApprovalError> detail_;
};

class DualControlService {
 public:
  // Reads the configuration row (no row is a failure: there are no built-in
  // defaults) and the stored levels. A stored level that is not SINGLE,
  // DUAL or TRIPLE in any case is passed over; names are taken as stored.
  static Result<DualControlService, ServiceError> create(Connection& connection);

  // The stored level of the operation, else its default.
  core::ControlLevel get_level(core::Operation operation) const { return manager_.get_level(operation); }
  // Checks the level against the operation's category, then stores it with
  // the acting user. Setting the current level again writes the row again.
  Result<void, ServiceError> set_level(core::Operation operation, core::ControlLevel level,
                                       const std::string& acting_user);

  // Records the approver's approval of a request the manager holds; a
  // request that reaches its required approvals is marked APPROVED and
  // logged as SUCCESS.
  Result<core::ApprovalOutcome, ServiceError> approve(const std::string& request_id, const std::string& approver);
  // Cancels a held request; only its initiator may (anyone else is told the
  // request is not found). The request is marked CANCELLED and logged.
  Result<void, ServiceError> cancel(const std::string& request_id, const std::string& acting_user);

  Result<std::vector<DualControlAuditRow>, ServiceError> get_audit_log(std::int64_t limit);
  Result<std::vector<ChainLink>, ServiceError> get_chain_links();

  // Requests live here for one command; nothing loads them from the database.
  core::DualControlManager& manager() { return manager_; }
  const core::DualControlManager& manager() const { return manager_; }

 private:
  DualControlService(DualControlRepository repository, core::DualControlManager manager)
      : repository_(repository), manager_(std::move(manager)) {}

  // Marks the ended request and appends its audit row.
  Result<void, ServiceError> complete(const core::ApprovalRequest& request, const std::string& status,
                                      const std::string& result);

  DualControlRepository repository_;
  core::DualControlManager manager_;
};

}  // namespace grelk::db::dual_control
