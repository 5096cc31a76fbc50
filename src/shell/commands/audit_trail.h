#pragma once
// The hash-chained audit trails of the database, for dual control and for
// recovery alike: a listing of the newest entries and the check of the
// chain's links. Everything is printed on standard output; a listing or
// check that cannot be read, and a broken chain, also fail the command.

#include <cstdint>

#include "db/services/dual_control_service.h"
#include "db/services/recovery_service.h"
#include "shell/commands/subcommands.h"

namespace grelk::shell {

HandlerResult print_dual_control_audit_log(db::dual_control::DualControlService& service, std::int64_t limit);
HandlerResult print_recovery_audit_log(db::recovery::RecoveryService& service, std::int64_t limit);

HandlerResult verify_dual_control_chain(db::dual_control::DualControlService& service);
HandlerResult verify_recovery_chain(db::recovery::RecoveryService& service);

}  // namespace grelk::shell
