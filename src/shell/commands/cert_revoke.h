#pragma once
// `cert revoke <serial> <reason> --admin-pfx <path>`: marks a certificate of
// the state revoked once an administrator's PKCS#12 credential of level
// Admin or above has been checked (see shell/auth.h), and appends the
// revocation to the hash-chained audit.log of the state directory. No CRL is
// made here.

#include "shell/commands/repl.h"

namespace grelk::shell {

// The words after `cert`, the first being "revoke". The password comes from
// GRELK_ADMIN_PASSWORD or a hidden prompt.
CommandResult cert_revoke(ShellState& state, const CommandArgs& args);

}  // namespace grelk::shell
