#pragma once
// The approval requests of dual control: pending, view, approve and cancel.
// Requests live in the command's approval manager only, and nothing in this
// system creates one, so every run finds none; the steps for a request that
// is found are those the rest of the dual-control system expects.
//
// Approving needs the approver's password, checked against the Argon2 hash
// in "auth.json" in the credentials directory: GRELK_STATE_DIR when it is
// set (empty: the working directory), else "/var/lib/grelk". The file is
// read only, and only for a request that is found.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"
#include "db/services/dual_control_service.h"
#include "shell/commands/subcommands.h"
#include "shell/terminal/general_error.h"
#include "shell/commands/password_hash.h"
#include "shell/terminal/prompt.h"

namespace grelk::shell {

void list_pending(const db::dual_control::DualControlService& service);
HandlerResult view_request(const db::dual_control::DualControlService& service, const std::string& request_id);
HandlerResult approve_request(db::dual_control::DualControlService& service, const std::string& request_id,
                              const std::string& acting_user, const Prompter& prompter = Prompter(PromptTheme::Colour));
HandlerResult cancel_request(db::dual_control::DualControlService& service, const std::string& request_id,
                             const std::string& acting_user, const Prompter& prompter = Prompter(PromptTheme::Colour));

// The directory of auth.json, from the environment.
std::filesystem::path approval_credentials_dir();
// Checks the password against auth.json in approval_credentials_dir().
HandlerResult verify_approver_password(const SecretString& password);
// The stored hash of auth.json's text: a UTF-8 JSON object, arrays and
// objects nested at most 32 deep, with the string members "password_hash"
// (a PHC string) and "db_key_salt".
Result<PasswordHash, GeneralError> read_auth_credentials(std::string_view text);

}  // namespace grelk::shell
