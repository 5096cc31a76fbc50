#pragma once
// The shell command `security`: an audit of the permission bits of the state
// directory and the private keys below it, and their hardening.

#include <string>

#include "shell/commands/repl.h"

namespace grelk::shell {

// `security audit`, `security harden [--user <name>] [--group <name>]`: the
// words after `security`. Changes no record of the state.
CommandResult cmd_security(const ShellState& state, const CommandArgs& args);

}  // namespace grelk::shell
