/*
 * Turns each ApprovalError kind into text: message() gives the sentence shown to a user, and
 * debug() gives the bare kind name that the tests compare against.
 */
#include "core/dual_control/approval.h"

namespace grelk::core {

std::string ApprovalError::message() const {
  switch (kind_) {
    case Kind::Expired: return "Approval request expired";
    case Kind::NotFound: return "Approval request not found";
    case Kind::AlreadyComplete: return "Approval already complete";
    case Kind::DuplicateUser: return "User has already approved";
    case Kind::DuplicateSession: return "Session has already approved";
    case Kind::Cancelled: return "Approval request cancelled";
  }
  // Reached only if kind_ holds a value outside the six enumerators, in which case the text is
  // empty.
  return {};
}

std::string ApprovalError::debug() const {
  switch (kind_) {
    case Kind::Expired: return "Expired";
    case Kind::NotFound: return "NotFound";
    case Kind::AlreadyComplete: return "AlreadyComplete";
    case Kind::DuplicateUser: return "DuplicateUser";
    case Kind::DuplicateSession: return "DuplicateSession";
    case Kind::Cancelled: return "Cancelled";
  }
  return {};
}

}  // namespace grelk::core
