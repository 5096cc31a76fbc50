#pragma once
// The shell command `ca`: creating CAs (`ca init`, with a wizard or in quick
// mode), self-signed or signed by a parent CA of the state.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/algo/algorithm_id.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

// `ca <subcommand> ...`: the words after `ca`.
CommandResult cmd_ca(ShellState& state, const CommandArgs& args);

// The key kind named by an algorithm word, any case: p256 / ec-p256 /
// ecdsa-p256, p384 / ec-p384 / ecdsa-p384, rsa2048 / rsa-2048, rsa4096 /
// rsa-4096; none for every other word.
std::optional<core::AlgorithmId> known_algorithm(std::string_view word);

// The 16 bytes of a random (version 4) UUID; none when the random source fails.
using UuidSource = std::function<std::optional<std::array<std::uint8_t, 16>>()>;
std::optional<std::array<std::uint8_t, 16>> random_uuid();

// A new CA's id: the type's name in lower case, "-", and the first eight
// hexadecimal digits of a new UUID ("root-3f9a1c2e"). An id already in the
// state is drawn again, so a new CA never replaces one.
// Fails (State/Invalid) only when no random bytes can be had.
Result<std::string, CommandError> new_ca_id(const CaMap& existing, CaType type, const UuidSource& uuid = random_uuid);

}  // namespace grelk::shell
