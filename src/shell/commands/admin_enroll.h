#pragma once
// `admin enroll`: makes an administrator of the web administration
// interface from a CA held in the database, with the wizard or, with
// --non-interactive, from the command line with a generated password that is
// printed once. Both refuse (successfully, with a hint) while an active
// administrator exists unless --force is given.
//
// The credential file "<username>-admin.pfx" goes into the directory named
// by GRELK_ADMIN_CERTS_DIR, by default /etc/grelk/admin-certs.

#include <filesystem>
#include <string>

#include "shell/terminal/general_error.h"
#include "web/enrollment/bootstrap.h"

namespace grelk::db {
class Connection;
}

namespace grelk::shell {

class Prompter;

// GRELK_ADMIN_CERTS_DIR when set and not empty, else /etc/grelk/admin-certs.
std::filesystem::path admin_certs_dir();

// The CA that signs administrator certificates: the only one, announced, or
// the operator's choice among several. Fails when no CA has both a
// certificate and a key, or when the choice is abandoned.
Result<std::string, GeneralError> select_issuing_ca(db::Connection& connection, const Prompter& prompter);

Result<void, GeneralError> admin_enroll(db::Connection& connection, bool force);
Result<void, GeneralError> admin_enroll_non_interactive(db::Connection& connection, bool force,
                                                        const std::string& username, const std::string& display_name,
                                                        const std::string& email);

// The wizard: asks for the administrator, the key kind and the password,
// shows a summary, and enrolls once the operator agrees.
Result<void, GeneralError> run_bootstrap_enrollment(db::Connection& connection, const web::BootstrapConfig& config);

}  // namespace grelk::shell
