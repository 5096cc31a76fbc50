#pragma once
// The shell command `crl`: generating a CA's CRL, showing and exporting the
// latest one, and importing a CRL made elsewhere (an offline root's).

#include "shell/commands/repl.h"

namespace grelk::shell {

// `crl generate <ca-id> [--next-update <hours>]`, `crl show <ca-id>`,
// `crl export <ca-id> <path>`, `crl import <ca-id> <path>`: the words after `crl`.
CommandResult cmd_crl(ShellState& state, const CommandArgs& args);

}  // namespace grelk::shell
