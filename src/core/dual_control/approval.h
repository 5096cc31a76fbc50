#pragma once
// Approval requests for a controlled operation and the approvals they collect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dual_control/operations.h"

namespace grelk::core {

enum class ApprovalStatus : std::uint8_t { Pending = 0, Approved = 1, Expired = 2, Cancelled = 3 };

struct ApprovalEntry {
  std::string approver;
  std::optional<std::string> session_id;
  std::uint64_t approved_at = 0;  // UNIX time in seconds

  bool operator==(const ApprovalEntry&) const = default;
};

struct ApprovalRequest {
  std::string id;
  std::string initiated_by;
  std::vector<ApprovalEntry> approvals;  // in the order given
  std::string details = "null";          // JSON text of the operation's parameters, shown to approvers
  std::uint64_t expires_at = 0;          // UNIX seconds; live while the clock is at or before it
  std::uint32_t required_approvals = 0;
  ApprovalStatus status = ApprovalStatus::Pending;
  Operation operation = Operation::CertificateIssue;

  bool operator==(const ApprovalRequest&) const = default;
};

class ApprovalError {
 public:
  enum class Kind { Expired, NotFound, AlreadyComplete, DuplicateUser, DuplicateSession, Cancelled };

  static ApprovalError expired() { return ApprovalError(Kind::Expired); }
  static ApprovalError not_found() { return ApprovalError(Kind::NotFound); }
  static ApprovalError already_complete() { return ApprovalError(Kind::AlreadyComplete); }
  static ApprovalError duplicate_user() { return ApprovalError(Kind::DuplicateUser); }
  static ApprovalError duplicate_session() { return ApprovalError(Kind::DuplicateSession); }
  static ApprovalError cancelled() { return ApprovalError(Kind::Cancelled); }

  Kind kind() const { return kind_; }
  std::string message() const;  // "Approval request expired", ...
  std::string debug() const;    // the variant name

 private:
  explicit ApprovalError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// What an accepted approval leads to: more approvals still needed, or the
// completed request (taken out of the manager).
class ApprovalOutcome {
 public:
  static ApprovalOutcome pending(std::uint32_t remaining) { return ApprovalOutcome(remaining, std::nullopt); }
  static ApprovalOutcome approved(ApprovalRequest request) { return ApprovalOutcome(0, std::move(request)); }

  bool is_approved() const { return request_.has_value(); }
  // Approvals still needed; 0 once approved.
  std::uint32_t remaining() const { return remaining_; }
  // The completed request; only when is_approved().
  const ApprovalRequest& request() const { return *request_; }

 private:
  ApprovalOutcome(std::uint32_t remaining, std::optional<ApprovalRequest> request)
      : remaining_(remaining), request_(std::move(request)) {}
  std::uint32_t remaining_;
  std::optional<ApprovalRequest> request_;
};

}  // namespace grelk::core
