/*
 * Prints and acts on the approval requests held in the service's approval manager: listing the
 * pending ones, showing one, approving and cancelling. Viewing and approving first look the
 * request up through get_pending, and a request it does not return ends in the same not-found
 * refusal before any prompt. Approving asks for the approver's password and checks it with
 * verify_approver_password, which reads auth.json from approval_credentials_dir() and parses it
 * with read_auth_credentials. Only then does it ask yes or no and call the service. Every failure
 * is both printed to the terminal and returned as a GeneralError.
 */
#include "shell/commands/dual_control_requests.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "common/file_io.h"
#include "core/encoding/json_nesting.h"
#include "core/encoding/utf8.h"
#include "shell/commands/password_hash.h"
#include "shell/state/shell_error.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using db::dual_control::DualControlService;

// The same words are printed and returned as the error, so the terminal and the caller see one
// message.
constexpr const char* kNotFound = "Request not found or expired.";

// The lines shared by the approval confirmation and view_request. The id and initiator are strings
// passed through escape_controls, while the operation's name and description are printed as they
// are.
void print_request(const core::ApprovalRequest& request) {
  print_line("  Request ID: " + styled(escape_controls(request.id), kTitleStyle));
  print_line("  Operation: " + std::string(request.operation.name()));
  print_line("  Description: " + std::string(request.operation.description()));
  print_line("  Initiated by: " + escape_controls(request.initiated_by));
}

// Prints the refusal and a blank line, then returns it as an error, so a caller can end with
// return not_found().
HandlerResult not_found() {
  print_styled_line(kNotFound, kRefusalStyle);
  print_line();
  return unexpected(GeneralError(kNotFound));
}

// The printed line is escaped for the terminal, while the returned error carries the message
// unescaped.
HandlerResult print_failure(const db::dual_control::ServiceError& error) {
  print_styled_line("✗ Failed: " + escape_controls(error.message()), kRefusalStyle);
  print_line();
  return unexpected(GeneralError(error.message()));
}

}  // namespace

// Keeps only the entries of the pending map that get_pending still returns, then sorts them by id
// so the order does not follow the map's. The pointers point into the map, which nothing changes
// while this prints.
void list_pending(const DualControlService& service) {
  print_heading("═══ Pending Approval Requests ═══");
  std::vector<const core::ApprovalRequest*> requests;
  for (const auto& [id, request] : service.manager().pending) {
    if (service.manager().get_pending(id)) requests.push_back(&request);
  }
  // Ids compare as strings, so "APRV-10" sorts before "APRV-7".
  std::sort(requests.begin(), requests.end(), [](auto* a, auto* b) { return a->id < b->id; });
  if (requests.empty()) print_line("  No pending requests.");
  for (const core::ApprovalRequest* request : requests) {
    // A row reads "  APRV-7 | ca.create_intermediate | carol | 0/2 approvals": approvals recorded
    // so far over those required.
    print_line("  " + escape_controls(request->id) + " | " + std::string(request->operation.name()) + " | " +
               escape_controls(request->initiated_by) +
               " | " + std::to_string(request->approvals.size()) + "/" + std::to_string(request->required_approvals) +
               " approvals");
  }
  print_line();
}

// Uses the same lookup as approving, so a request get_pending refuses is reported as not found
// here too.
HandlerResult view_request(const DualControlService& service, const std::string& request_id) {
  print_line();
  const core::ApprovalRequest* request = service.manager().get_pending(request_id);
  if (!request) return not_found();
  print_request(*request);
  print_line("  Approvals: " + std::to_string(request->approvals.size()) + "/" +
             std::to_string(request->required_approvals));
  print_line("  Details: " + escape_controls(request->details));
  print_line();
  return {};
}

// The order matters: lookup, display, password, confirmation, and only then service.approve. A
// failed prompt, a wrong password or a "no" all return before the service is called, so nothing is
// recorded.
HandlerResult approve_request(DualControlService& service, const std::string& request_id,
                              const std::string& acting_user, const Prompter& prompter) {
  print_line();
  const core::ApprovalRequest* request = service.manager().get_pending(request_id);
  if (!request) return not_found();

  print_styled_line("═══ Approval Confirmation ═══", kBoldStyle);
  print_line();
  print_request(*request);
  print_line();

  auto password = prompter.password("Enter your password to approve");
  if (!password) return unexpected(GeneralError::from_prompt(password.error()));
  // The password is checked before the yes/no is asked, so a wrong one never reaches the
  // confirmation. GRELK_TRY_VOID returns the verification error unchanged.
  GRELK_TRY_VOID(verify_approver_password(*password));

  auto approved = prompter.confirm("Do you approve this operation?", false);
  if (!approved) return unexpected(GeneralError::from_prompt(approved.error()));
  // Declining is not an error: the result is empty and the service is never called.
  if (!*approved) {
    print_line();
    print_styled_line("Approval cancelled.", kWarningStyle);
    print_line();
    return {};
  }

  // The service decides whether this user may approve, refusing for example a second approval by
  // the same user, and whether the required count is now met.
  auto outcome = service.approve(request_id, acting_user);
  print_line();
  if (!outcome) return print_failure(outcome.error());
  // Otherwise remaining() gives how many approvals are still needed, for example 1 after the first
  // of 2.
  if (outcome->is_approved()) {
    print_styled_line("✓ All approvals received!", kSuccessStyle);
    print_line();
    print_line("Operation '" + std::string(outcome->request().operation.name()) + "' is now authorized to execute.");
  } else {
    print_styled_line("✓ Approval recorded.", Style::plain_colour(Colour::Green));
    print_line();
    print_line(std::to_string(outcome->remaining()) + " more approval(s) needed.");
  }
  print_line();
  return {};
}

// The yes/no is asked before any lookup, so it comes even for an unknown id. The service then
// reports an unknown request, or a user it will not let cancel, through print_failure.
HandlerResult cancel_request(DualControlService& service, const std::string& request_id, const std::string& acting_user,
                             const Prompter& prompter) {
  print_line();
  auto confirmed = prompter.confirm("Cancel request " + request_id + "?", false);
  if (!confirmed) return unexpected(GeneralError::from_prompt(confirmed.error()));
  if (!*confirmed) {
    print_line("Cancelled.");
    return {};
  }
  auto cancelled = service.cancel(request_id, acting_user);
  if (!cancelled) return print_failure(cancelled.error());
  print_styled_line("✓ Request cancelled.", Style::plain_colour(Colour::Green));
  print_line();
  return {};
}

// A set value that is not valid UTF-8 is treated like an unset one and falls back to the fixed
// path.
std::filesystem::path approval_credentials_dir() {
  const char* dir = std::getenv("GRELK_STATE_DIR");
  if (dir && utf8::is_valid(dir)) return dir;
  return "/var/lib/grelk";
}

// The checks run in order: UTF-8, then nesting depth so a deeply nested file is refused before it
// is parsed, then the parse, then the two members.
Result<PasswordHash, GeneralError> read_auth_credentials(std::string_view text) {
  if (!utf8::is_valid(text)) return unexpected(GeneralError("stream did not contain valid UTF-8"));
  if (core::json_nests_too_deep(text)) {
    return unexpected(GeneralError("Auth credentials nested deeper than " + std::to_string(core::kMaxJsonNesting) +
                                   " levels"));
  }

  nlohmann::json credentials;
  try {
    credentials = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return unexpected(GeneralError(error.what()));
  }
  // Gives null for a non-object document, a missing key or a non-string value, so
  // {"password_hash": 7} and ["password_hash"] both read as having no hash.
  const auto string_member = [&](const char* key) -> const std::string* {
    if (!credentials.is_object()) return nullptr;
    const auto found = credentials.find(key);
    return found != credentials.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* stored = string_member("password_hash");
  if (!stored) return unexpected(GeneralError("No password hash in auth credentials"));
  // The salt only has to be present as a string; its value is not used here.
  if (!string_member("db_key_salt")) return unexpected(GeneralError("No key salt in auth credentials"));

  auto hash = PasswordHash::parse(*stored);
  // Passes through ShellError::auth for its message, which adds the prefix, giving for example
  // "Authentication error: Invalid stored hash: invalid salt".
  if (!hash) return unexpected(GeneralError(ShellError::auth("Invalid stored hash: " + hash.error()).message()));
  return std::move(hash).value();
}

// exists() gets an error_code, so a path it cannot examine reads as missing instead of throwing. A
// path that exists but is a directory passes this check and fails at the read.
HandlerResult verify_approver_password(const SecretString& password) {
  const std::filesystem::path path = approval_credentials_dir() / "auth.json";
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) {
    return unexpected(GeneralError("No authentication credentials found at " + path.string() +
                                   ". Cannot verify identity for dual control approval."));
  }
  auto bytes = common::read_whole_file(path);
  if (!bytes) return unexpected(GeneralError(bytes.error().message()));
  // The bytes are viewed as text, and read_auth_credentials checks them for UTF-8. GRELK_TRY
  // returns its error unchanged.
  const PasswordHash hash = GRELK_TRY(read_auth_credentials(as_text(*bytes)));
  // Any mismatch gives the same fixed denial message.
  if (!hash.verify(password)) {
    return unexpected(GeneralError("Password verification failed. Dual control approval denied."));
  }
  return {};
}

}  // namespace grelk::shell
