/*
 * Joins the dual-control repository to an in-memory approval manager. create loads the config row
 * and the stored levels into a fresh manager. set_level, approve and cancel then change the
 * manager and write the matching rows. complete runs the closing writes, the status update and
 * then the audit row, for requests that end here. ServiceError wraps a database, level-limit or
 * approval error, or a not-found marker, in one variant.
 */
#include "db/services/dual_control_service.h"

#include <unordered_map>

namespace grelk::db::dual_control {

ServiceError::Kind ServiceError::kind() const {
  // The cases follow the variant's alternative order: index 0 is the monostate of
  // request_not_found. Reordering the variant changes every kind returned here.
  switch (detail_.index()) {
    case 1: return Kind::Database;
    case 2: return Kind::Config;
    case 3: return Kind::Approval;
    default: return Kind::RequestNotFound;
  }
}

std::string ServiceError::message() const {
  // The DbError's own message keeps its prefix, so a missing config row reads "Database error:
  // Database error: query returned no rows".
  if (const auto* error = std::get_if<DbError>(&detail_)) return "Database error: " + error->message();
  if (const auto* error = std::get_if<core::LevelLimitError>(&detail_)) return "Config error: " + error->message();
  if (const auto* error = std::get_if<core::ApprovalError>(&detail_)) return "Approval error: " + error->message();
  return "Request not found";
}

std::string ServiceError::debug() const {
  if (const auto* error = std::get_if<DbError>(&detail_)) return "Database(" + error->debug() + ")";
  if (const auto* error = std::get_if<core::LevelLimitError>(&detail_)) return "Config(" + error->debug() + ")";
  if (const auto* error = std::get_if<core::ApprovalError>(&detail_)) return "Approval(" + error->debug() + ")";
  return "RequestNotFound";
}

Result<DualControlService, ServiceError> DualControlService::create(Connection& connection) {
  DualControlRepository repository(connection);
  const DualControlConfigRow config = GRELK_TRY(repository.get_config());
  const auto stored = GRELK_TRY(repository.get_operation_levels());

  core::DualControlManager manager(std::chrono::seconds(config.approval_timeout_secs), config.require_different_users,
                                   config.require_different_sessions);
  std::unordered_map<std::string, core::ControlLevel> levels;
  // A level text that from_str rejects, such as "QUADRUPLE", is dropped, and the operation keeps
  // its default. insert_or_assign lets a later row with the same name win.
  for (const auto& [name, level_text] : stored) {
    auto level = core::ControlLevel::from_str(level_text);
    if (level) levels.insert_or_assign(name, *level);
  }
  manager.load_operation_levels(std::move(levels));
  return DualControlService(repository, std::move(manager));
}

Result<void, ServiceError> DualControlService::set_level(core::Operation operation, core::ControlLevel level,
                                                         const std::string& acting_user) {
  // Validation comes first, so a refused level changes neither the manager nor the table.
  GRELK_TRY_VOID(operation.validate_level(level));
  const std::string name(operation.name());
  manager_.operation_levels.insert_or_assign(name, level);
  GRELK_TRY_VOID(repository_.set_operation_level(name, std::string(level.text()), acting_user));
  return {};
}

Result<core::ApprovalOutcome, ServiceError> DualControlService::approve(const std::string& request_id,
                                                                        const std::string& approver) {
  // The stored approvals are consulted before the manager. An approval made outside this process,
  // for example by an earlier command, is refused as a duplicate even when the manager has none
  // from this user.
  if (GRELK_TRY(repository_.has_approved(request_id, approver)))
    return unexpected(core::ApprovalError::duplicate_user());
  core::ApprovalOutcome outcome = GRELK_TRY(manager_.approve(request_id, approver, std::nullopt));
  // Only written once the manager accepts, so a refused approval leaves no row.
  GRELK_TRY_VOID(repository_.record_approval(request_id, approver, std::nullopt));
  if (outcome.is_approved()) GRELK_TRY_VOID(complete(outcome.request(), "APPROVED", "SUCCESS"));
  return outcome;
}

Result<void, ServiceError> DualControlService::cancel(const std::string& request_id, const std::string& acting_user) {
  const core::ApprovalRequest* held = manager_.get_pending(request_id);
  if (!held) return unexpected(ServiceError::request_not_found());
  if (held->initiated_by != acting_user) return unexpected(core::ApprovalError::not_found());
  // The request is copied before erasing, because held points into pending and would dangle after
  // erase.
  core::ApprovalRequest request = *held;
  request.status = core::ApprovalStatus::Cancelled;
  manager_.pending.erase(request_id);
  return complete(request, "CANCELLED", "CANCELLED");
}

Result<void, ServiceError> DualControlService::complete(const core::ApprovalRequest& request, const std::string& status,
                                                        const std::string& result) {
  std::vector<std::string> approvers;
  // Approvers are listed in the manager's approval order. Approvals stored only in the database
  // are not included.
  for (const core::ApprovalEntry& approval : request.approvals) approvers.push_back(approval.approver);
  GRELK_TRY_VOID(repository_.update_request_status(request.id, status));
  GRELK_TRY(repository_.log_completion(request.id, std::string(request.operation.name()), request.details,
                                       request.initiated_by, approvers, result));
  return {};
}

Result<std::vector<DualControlAuditRow>, ServiceError> DualControlService::get_audit_log(std::int64_t limit) {
  // The offset is fixed at 0, so only the newest limit rows are reachable through the service.
  return GRELK_TRY(repository_.get_audit_log(limit, 0));
}

Result<std::vector<ChainLink>, ServiceError> DualControlService::get_chain_links() {
  return GRELK_TRY(repository_.get_chain_links());
}

}  // namespace grelk::db::dual_control
