#pragma once
// `ca list` and `ca show <id|alias>`: the CAs of the state as a table, and
// one CA's record with its certificate. Both only read the state.

#include "shell/commands/repl.h"

namespace grelk::shell {

// The words after `ca`, the first being "list"; the rest are ignored.
CommandResult ca_list(const ShellState& state, const CommandArgs& args);

// The words after `ca`, the first being "show"; the second names the CA
// (id, or "root", "issuing", "intermediate" in any case).
CommandResult ca_show(const ShellState& state, const CommandArgs& args);

}  // namespace grelk::shell
