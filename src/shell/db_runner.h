#pragma once
// The road of the database-backed subcommands (admin, recovery,
// dual-control): the lock gate, the database URL, the connection, the acting
// user, then the subcommand's handler. Nothing of the state directory is
// loaded on this road.

#include <filesystem>
#include <string>

#include "core/result.h"
#include "shell/cli.h"
#include "shell/commands/subcommands.h"
#include "shell/terminal/general_error.h"
#include "shell/state/shell_state.h"

namespace grelk::db {
class Connection;
}

namespace grelk::shell {

// What the runner calls once the connection is open: the handler of the
// subcommand, with the connection it lends for the run (and, for
// dual-control only, the acting user). The handler prints its own output; a
// failure it returns is printed by the runner. A null handler answers that
// its subcommand is not available in this build.
struct DatabaseHandlers {
  HandlerResult (*admin)(db::Connection& connection, const AdminCommand& command) = nullptr;
  HandlerResult (*recovery)(db::Connection& connection, const RecoveryCommand& command) = nullptr;
  HandlerResult (*dual_control)(db::Connection& connection, const DualControlCommand& command,
                                const std::string& acting_user) = nullptr;
};

// The handlers of this program.
const DatabaseHandlers& program_handlers();

// The login name of the process's effective user from the user database, or
// "unknown" when it has none or the name is not UTF-8. Never taken from the
// environment.
std::string acting_user();

// Runs the subcommand of `cli` and returns the exit status; prints its own
// failures on standard error.
int run_database_command(const Cli& cli, const DatabaseHandlers& handlers = program_handlers(),
                         const std::filesystem::path& system_lock_marker = kSystemLockMarker);

}  // namespace grelk::shell
