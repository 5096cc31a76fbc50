#pragma once
// The road of the database-backed subcommands (admin, recovery,
// dual-control): the lock gate, the database URL, then the handler. Nothing
// of the state directory is loaded on this road.

#include <filesystem>

#include "shell/cli.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {

// Runs the subcommand of `cli` and returns the exit status; prints its own
// failures on standard error.
int run_database_command(const Cli& cli, const std::filesystem::path& system_lock_marker = kSystemLockMarker);

}  // namespace grelk::shell
