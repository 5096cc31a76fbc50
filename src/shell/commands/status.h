#pragma once
// The shell command `status`: a one-screen summary of the state directory,
// the lock, every CA's expiry and the certificate counts.

#include <string_view>

#include "core/time/date_time.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

// Prints the report; reads the state only and never fails. The words after
// `status` are ignored.
CommandResult cmd_status(const ShellState& state, const CommandArgs& args);

// "EXPIRED" once the expiry has passed, "EXPIRING SOON" when fewer than 90
// whole days are left, else "OK".
std::string_view expiry_state(const core::UtcDateTime& expires_at, const core::UtcDateTime& now);

}  // namespace grelk::shell
