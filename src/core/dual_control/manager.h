#pragma once
// The dual-control rules of one command: the configured level of each
// operation and the approval requests it holds in memory. It stores nothing;
// the caller loads the stored levels and persists what it changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/dual_control/approval.h"
#include "core/dual_control/operations.h"
#include "core/result.h"

namespace grelk::core {

class DualControlManager {
 public:
  // UNIX time in whole seconds.
  using Clock = std::function<std::uint64_t()>;

  // `clock` is the system clock when empty (a clock before 1970 reads as 0).
  DualControlManager(std::chrono::seconds approval_timeout_secs, bool require_different_users,
                     bool require_different_sessions, Clock clock = {});

  // Configured levels by operation name; an operation missing here has its default level.
  std::unordered_map<std::string, ControlLevel> operation_levels;
  // Live requests by id, in memory only.
  std::unordered_map<std::string, ApprovalRequest> pending;
  // The stored approval lifetime; nothing here reads it.
  std::chrono::seconds approval_timeout_secs;
  bool require_different_users;
  bool require_different_sessions;

  // Replaces the whole level map (nothing is merged).
  void load_operation_levels(std::unordered_map<std::string, ControlLevel> levels);
  ControlLevel get_level(Operation operation) const;
  // The request with this id while the clock is at or before its expiry;
  // nothing otherwise. Its status is not looked at. Valid until the
  // manager's requests change.
  const ApprovalRequest* get_pending(const std::string& request_id) const;
  // Records one approval; see the refusals of ApprovalError. Requests whose
  // time ran out are dropped first.
  Result<ApprovalOutcome, ApprovalError> approve(const std::string& request_id, std::string approver,
                                                 std::optional<std::string> session_id);

 private:
  Clock clock_;
};

}  // namespace grelk::core
