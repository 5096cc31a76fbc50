#pragma once
// The recovery subcommand: whether share-based recovery is configured, what
// each recovery level permits, and the recovery audit trail. Recovery
// sessions are not part of this build: the session words say so.

#include "shell/commands/subcommands.h"

namespace grelk::db {
class Connection;
}

namespace grelk::shell {

HandlerResult handle_recovery(db::Connection& connection, const RecoveryCommand& command);

}  // namespace grelk::shell
