#pragma once
// The command line of grelk-shell: three top-level options, and the
// subcommands admin, recovery, dual-control and repl with their own
// subcommands. The parse yields a Cli record, or the output and exit status
// of help, version or a usage error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

struct AdminArgs {
  AdminCommand command;
};
struct RecoveryArgs {
  RecoveryCommand command;
};
struct DualControlArgs {
  DualControlCommand command;
};
struct ReplArgs {};

using Commands = std::variant<AdminArgs, RecoveryArgs, DualControlArgs, ReplArgs>;

struct Cli {
  std::filesystem::path state_dir = ".grelk";
  std::optional<std::string> database_url;
  std::optional<std::string> command;
  std::optional<Commands> subcommand;

  // admin, recovery or dual-control: the road that needs the database.
  bool is_database_command() const { return subcommand && !std::holds_alternative<ReplArgs>(*subcommand); }
};

// Help, version or a usage error: what to print and the exit status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` holds the program name first. `database_url_env` is the value of
// DATABASE_URL (nullptr when unset; an empty value counts as set).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const char* database_url_env);

}  // namespace grelk::shell
