#pragma once
// What the command line hands to the commands: the program's name and
// version, and the records of the subcommands that run against the database
// (admin, recovery, dual-control), with the result their handlers return.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "shell/terminal/general_error.h"

namespace grelk::shell {

inline constexpr const char* kProgramName = "grelk-shell";
inline constexpr const char* kVersion = "0.3.0-beta.9";
inline constexpr const char* kDefaultAdminEmail = "admin@localhost";

struct AdminCommand {
  enum class Kind { Enroll, List, Revoke, Reenroll };
  Kind kind = Kind::List;
  // Enroll
  bool force = false;
  bool non_interactive = false;
  std::string username = "admin";  // also the USERNAME of Revoke and Reenroll
  std::string display_name = "Administrator";
  std::string email = kDefaultAdminEmail;
};

struct RecoveryCommand {
  enum class Kind {
    Status, Level1, Level2, Actions, Unlock, ResetPassword, CreateAdmin, CaStatus, AuditLog, VerifyChain, EndSession
  };
  Kind kind = Kind::Status;
  std::string username;    // Unlock, ResetPassword, CreateAdmin
  std::int64_t limit = 20;  // AuditLog
};

struct DualControlCommand {
  enum class Kind { Show, List, Get, Set, Pending, View, Approve, Cancel, VerifyChain, AuditLog };
  Kind kind = Kind::Show;
  std::string operation;   // Get, Set
  std::string level;       // Set
  std::string request_id;  // View, Approve, Cancel
  std::int64_t limit = 20;  // AuditLog
};

using HandlerResult = Result<void, GeneralError>;

}  // namespace grelk::shell
