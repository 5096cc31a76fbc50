#pragma once
// The shell command `ca`: creating CAs (`ca init`, with a wizard or in quick
// mode), self-signed or signed by a parent CA of the state.

#include <string_view>

#include "core/algo/algorithm_id.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

// `ca <subcommand> ...`: the words after `ca`.
CommandResult cmd_ca(ShellState& state, const CommandArgs& args);

// The key kind named by an algorithm word, any case: p256 / ec-p256 /
// ecdsa-p256, p384 / ec-p384 / ecdsa-p384, rsa2048 / rsa-2048, rsa4096 /
// rsa-4096; ECDSA P-256 for every other word.
core::AlgorithmId parse_algorithm(std::string_view word);

}  // namespace grelk::shell
