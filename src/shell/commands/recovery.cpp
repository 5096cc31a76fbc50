/*
 * Dispatches the recovery subcommand: each call builds a RecoveryService on the given connection
 * and routes on the command kind. Status and Actions print information, AuditLog and VerifyChain
 * go to the audit-trail helpers, and EndSession always reports no session. Every other word (the
 * session levels and the actions inside a session) is refused through not_enabled, which prints
 * the refusal and also returns it as an error.
 */
#include "shell/commands/recovery.h"

#include "db/services/recovery_service.h"
#include "shell/commands/audit_trail.h"
#include "shell/terminal/style.h"

namespace grelk::shell {
namespace {

// One text serves both as the printed refusal and as the error message.
constexpr const char* kNotEnabled = "Recovery feature not enabled.";

HandlerResult show_status(db::recovery::RecoveryService& service) {
  auto configured = service.is_configured();
  // A failed configuration query is returned as a GeneralError carrying its message, before any
  // heading is printed.
  if (!configured) return unexpected(GeneralError(configured.error().message()));
  print_heading("═══ Recovery System Status ═══");
  if (*configured) {
    print_line("  Status: " + styled("CONFIGURED", kSuccessStyle));
    // Even when recovery is configured, no session can be active in this build.
    print_line("  Active Session: (recovery feature not enabled)");
    print_line();
  } else {
    print_line("  Status: " + styled("NOT CONFIGURED", Style::bold_colour(Colour::Red)));
    print_line();
    print_line("  Recovery shares are generated during the first CA ceremony.");
    print_line("  Run the ceremony wizard to configure recovery.");
  }
  return {};
}

// A session word of a build without recovery sessions: it did not run.
HandlerResult not_enabled(bool explain) {
  print_styled_line(kNotEnabled, kRefusalStyle);
  // Only the session-starting words (level1, level2) get the explanation; actions inside a session
  // get just the refusal.
  if (explain)
    print_line("Recovery sessions need a grelk-shell built with the recovery feature, which this build does not have.");
  return unexpected(GeneralError(kNotEnabled));
}

// Prints fixed text only: the share counts and action lists are display, and nothing here checks
// them.
void print_actions() {
  print_heading("═══ Recovery Actions ═══");
  print_line(styled("Level 1 (2/3 shares)", Style::plain_colour(Colour::Cyan)) + ":");
  for (const char* action :
       {"View CA status", "View audit logs", "View certificates", "Unlock user accounts", "Generate CRL"}) {
    print_line(std::string("  • ") + action);
  }
  print_line();
  print_line(styled("Level 2 (3/3 shares)", Style::plain_colour(Colour::Yellow)) + ":");
  for (const char* action : {"Reset user passwords", "Create emergency admin", "Disable/delete users",
                             "Revoke certificates", "Modify CA configuration", "Export CA certificate"}) {
    print_line(std::string("  • ") + action);
  }
  print_line();
  print_line("Start a session with:");
  print_line("  grelk-shell recovery level1");
  print_line("  grelk-shell recovery level2");
  print_line();
}

}  // namespace

HandlerResult handle_recovery(db::Connection& connection, const RecoveryCommand& command) {
  db::recovery::RecoveryService service(connection);
  switch (command.kind) {
    case RecoveryCommand::Kind::Status: return show_status(service);
    case RecoveryCommand::Kind::Level1:
    case RecoveryCommand::Kind::Level2: return not_enabled(true);
    case RecoveryCommand::Kind::Actions: print_actions(); return {};
    case RecoveryCommand::Kind::Unlock:
    case RecoveryCommand::Kind::ResetPassword:
    case RecoveryCommand::Kind::CreateAdmin:
    case RecoveryCommand::Kind::CaStatus: return not_enabled(false);
    case RecoveryCommand::Kind::AuditLog: return print_recovery_audit_log(service, command.limit);
    case RecoveryCommand::Kind::VerifyChain: return verify_recovery_chain(service);
    // No session can exist, so ending one always succeeds and reports none.
    case RecoveryCommand::Kind::EndSession: print_line("No active session."); return {};
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return {};
}

}  // namespace grelk::shell
