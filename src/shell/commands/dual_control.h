#pragma once
// The dual-control subcommand: the control level of each operation under
// multi-person approval (show, list, get, set), and the routing of the
// approval-request and audit-trail words. Every word first reads the stored
// configuration and levels; without the configuration row none runs.

#include <string>

#include "db/services/dual_control_service.h"
#include "shell/commands/subcommands.h"

namespace grelk::db {
class Connection;
}

namespace grelk::shell {

HandlerResult handle_dual_control(db::Connection& connection, const DualControlCommand& command,
                                  const std::string& acting_user);

// The fixed category defaults and minimums.
void show_config();
// Every operation with its effective level, by category.
void list_operations(const db::dual_control::DualControlService& service);
// One operation: its category, level, required approvers and the category's limits.
HandlerResult get_operation_level(const db::dual_control::DualControlService& service, const std::string& operation);
// Stores a new level for the operation, within its category's limits.
HandlerResult set_operation_level(db::dual_control::DualControlService& service, const std::string& operation,
                                  const std::string& level, const std::string& acting_user);

}  // namespace grelk::shell
