#pragma once
// The dispatcher of shell lines: every line typed at the prompt or given
// with --command is split into words, answered here (help, ?, version) or
// handed to one command handler after the lock gate.

#include <string>
#include <string_view>
#include <vector>

#include "shell/terminal/command_error.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {

// The words after the command word.
using CommandArgs = std::vector<std::string>;

// Runs one shell line against the state. Prints help and version itself;
// everything else is printed by the handlers. Prints nothing on failure.
CommandResult execute(ShellState& state, std::string_view line);

}  // namespace grelk::shell
