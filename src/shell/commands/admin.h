#pragma once
// `grelk-shell admin`: enrollment of administrators of the web
// administration interface (admin_enroll.h), and `list`, `revoke` and
// `reenroll` of the administrators enrolled.
//
// Revoking deactivates the user and every certificate mapping of the user
// and revokes those certificates in the CA mirror, in one transaction;
// re-enrolling deactivates the mappings only, so that `admin enroll
// --force` can issue a new certificate for the same person.

#include <string>

#include "shell/commands/subcommands.h"

namespace grelk::db {
class Connection;
}

namespace grelk::shell {

HandlerResult handle_admin(db::Connection& connection, const AdminCommand& command);

HandlerResult list_admins(db::Connection& connection);
HandlerResult revoke_admin(db::Connection& connection, const std::string& username);
HandlerResult reenroll_admin(db::Connection& connection, const std::string& username);

}  // namespace grelk::shell
