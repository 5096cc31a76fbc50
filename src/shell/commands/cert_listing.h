#pragma once
// `cert list [--ca <id>]` and `cert show <serial>`: the certificates issued
// by the shell as a table, and one certificate's record. Both only read the
// state.

#include "shell/commands/repl.h"

namespace grelk::shell {

// The words after `cert`, the first being "list". Only "--ca <id>" right
// after it filters (by exact issuer id); any other words are ignored.
CommandResult cert_list(const ShellState& state, const CommandArgs& args);

// The words after `cert`, the first being "show"; the second is the shell
// serial, matched as text ("1" is not "001").
CommandResult cert_show(const ShellState& state, const CommandArgs& args);

}  // namespace grelk::shell
