/*
 * Keeps dual-control state in memory. Levels come from a loaded name map, with each Operation's
 * default as the fallback, and requests wait in pending keyed by id. approve() purges lapsed
 * requests, applies its refusals in a fixed order, records the approval and removes the request
 * once it is complete. Time comes from the injected clock, which approve() reads several times per
 * call.
 */
#include "core/dual_control/manager.h"

#include <algorithm>

namespace grelk::core {
namespace {

// The signed count is clamped before the cast. A negative count converted straight to uint64_t
// would wrap to a value near 2^64, making every request look expired.
std::uint64_t system_unix_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

DualControlManager::DualControlManager(std::chrono::seconds approval_timeout_secs, bool require_different_users,
                                       bool require_different_sessions, Clock clock)
    : approval_timeout_secs(approval_timeout_secs),
      require_different_users(require_different_users),
      require_different_sessions(require_different_sessions),
      clock_(clock ? std::move(clock) : Clock(&system_unix_seconds)) {}

void DualControlManager::load_operation_levels(std::unordered_map<std::string, ControlLevel> levels) {
  operation_levels = std::move(levels);
}

ControlLevel DualControlManager::get_level(Operation operation) const {
  // Looks up by the name() text, such as "ca.create_root", so keys loaded under any other spelling
  // never match.
  const auto found = operation_levels.find(std::string(operation.name()));
  return found != operation_levels.end() ? found->second : operation.default_level();
}

const ApprovalRequest* DualControlManager::get_pending(const std::string& request_id) const {
  const auto found = pending.find(request_id);
  // Uses strict greater-than, so a request is still returned in the very second equal to
  // expires_at; lapsed requests are hidden here but not erased.
  if (found == pending.end() || clock_() > found->second.expires_at) return nullptr;
  return &found->second;
}

Result<ApprovalOutcome, ApprovalError> DualControlManager::approve(const std::string& request_id,
                                                                   std::string approver,
                                                                   std::optional<std::string> session_id) {
  const std::uint64_t purge_time = clock_();
  // Same boundary as get_pending: with now = 100, a request expiring at 100 survives and one at 99
  // is erased, so its id then reports NotFound rather than Expired.
  std::erase_if(pending, [&](const auto& item) { return item.second.expires_at < purge_time; });

  const auto found = pending.find(request_id);
  if (found == pending.end()) return unexpected(ApprovalError::not_found());
  ApprovalRequest& request = found->second;
  if (request.status == ApprovalStatus::Cancelled) return unexpected(ApprovalError::cancelled());
  // The clock may have passed the expiry since the purge.
  if (request.expires_at < clock_()) {
    // The request is marked but stays in pending; the purge at the start of the next approve()
    // call removes it.
    request.status = ApprovalStatus::Expired;
    return unexpected(ApprovalError::expired());
  }
  // Checked before the duplicate tests, so a request needing 0 approvals is refused on its first
  // approval.
  if (request.approvals.size() >= request.required_approvals) return unexpected(ApprovalError::already_complete());
  const auto has = [&](auto matches) { return std::any_of(request.approvals.begin(), request.approvals.end(), matches); };
  if (require_different_users && has([&](const ApprovalEntry& e) { return e.approver == approver; })) {
    return unexpected(ApprovalError::duplicate_user());
  }
  // An approval without a session id never counts as a duplicate session.
  if (require_different_sessions && session_id &&
      has([&](const ApprovalEntry& e) { return e.session_id == session_id; })) {
    return unexpected(ApprovalError::duplicate_session());
  }

  request.approvals.push_back(ApprovalEntry{std::move(approver), std::move(session_id), clock_()});
  // The request is moved out before the erase, because erasing the entry destroys what the
  // reference request points at.
  if (request.approvals.size() >= request.required_approvals) {
    request.status = ApprovalStatus::Approved;
    ApprovalRequest completed = std::move(request);
    pending.erase(found);
    return ApprovalOutcome::approved(std::move(completed));
  }
  // Cannot underflow, since this is reached only while size is below required_approvals.
  return ApprovalOutcome::pending(request.required_approvals - static_cast<std::uint32_t>(request.approvals.size()));
}

}  // namespace grelk::core
