#pragma once
// The command line of grelk-shell: three top-level options, and the
// subcommands admin, recovery, dual-control and repl with their own
// subcommands. The parse yields a Cli record, or the output and exit status
// of help, version or a usage error.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/commands/subcommands.h"

namespace grelk::shell {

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
