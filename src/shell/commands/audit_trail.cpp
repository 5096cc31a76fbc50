/*
 * Renders both audit trails through two shared templates. print_audit_log lists the rows from a
 * service's get_audit_log, choosing the entry_line overload by row type. print_chain_check passes
 * the links from get_chain_links to db::check_chain together with that trail's own genesis value.
 * The four public functions only bind a heading, a service call and, for chain checks, the genesis
 * constant. Read errors are printed under the heading and also returned as GeneralError, so the
 * command fails.
 */
#include "shell/commands/audit_trail.h"

#include <string>
#include <string_view>
#include <vector>

#include "db/audit_chain.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// The separator goes only between items: {"a", "b"} with ", " gives "a, b", one item gives that
// item alone, and an empty list gives "".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Fields are separated by " | ". Every stored text field is escaped, and the joined approver list
// is escaped as a whole.
std::string entry_line(const db::DualControlAuditRow& row) {
  return "  " + date_time_text(row.completed_at) + " | " + escape_controls(row.operation_name) + " | " +
         escape_controls(row.initiated_by) + " | " + escape_controls(join(row.approvers, ", ")) + " | " +
         escape_controls(row.result);
}

// An absent action target is shown as "-", which keeps the columns aligned.
std::string entry_line(const db::RecoveryAuditLogRow& row) {
  return "  " + date_time_text(row.performed_at) + " | Level " + std::to_string(row.recovery_level) + " | " +
         escape_controls(row.action_type) + " | " + escape_controls(row.action_target.value_or("-"));
}

// Works for any row type that has an entry_line overload and any error type with message(), so
// both services share one listing path.
template <typename AuditRow, typename Error>
HandlerResult print_audit_log(std::string_view heading, const Result<std::vector<AuditRow>, Error>& rows) {
  print_heading(heading);
  if (!rows) {
    print_line("  Error fetching audit log: " + escape_controls(rows.error().message()));
    print_line();
    return unexpected(GeneralError(rows.error().message()));
  }
  // An empty result prints the notice, and the loop below then prints nothing.
  if (rows->empty()) print_line("  No audit log entries.");
  for (const AuditRow& row : *rows) print_line(entry_line(row));
  print_line();
  return {};
}

template <typename Error>
HandlerResult print_chain_check(std::string_view heading, const Result<std::vector<db::ChainLink>, Error>& links,
                                std::string_view genesis) {
  print_heading(heading);
  if (!links) {
    print_line("  Error verifying chain: " + escape_controls(links.error().message()));
    print_line();
    return unexpected(GeneralError(links.error().message()));
  }
  // The chain is checked only after every link has been fetched; a fetch error returns above
  // without any check.
  const db::ChainCheck check = db::check_chain(*links, genesis);
  if (check.valid()) {
    print_line("  " + styled("✓", Style::plain_colour(Colour::Green)) + " Hash chain is valid");
    print_line("  Total entries: " + std::to_string(check.entries));
    print_line();
    return {};
  }
  // On a broken chain, the entry ID where the check stopped is given both on screen and in the
  // returned error.
  const std::string at = std::to_string(*check.broken_at);
  print_line("  " + styled("✗", Style::bold_colour(Colour::Red)) + " Hash chain is BROKEN");
  print_line("  Chain broken at entry ID: " + at);
  print_line();
  print_line("  " + styled("⚠ Audit log may have been tampered with!", kRefusalStyle));
  print_line();
  return unexpected(GeneralError("Hash chain is broken at entry ID " + at));
}

}  // namespace

// The limit is passed to the service unchanged.
HandlerResult print_dual_control_audit_log(db::dual_control::DualControlService& service, std::int64_t limit) {
  return print_audit_log("═══ Dual Control Audit Log ═══", service.get_audit_log(limit));
}

HandlerResult print_recovery_audit_log(db::recovery::RecoveryService& service, std::int64_t limit) {
  return print_audit_log("═══ Recovery Audit Log ═══", service.get_audit_log(limit));
}

HandlerResult verify_dual_control_chain(db::dual_control::DualControlService& service) {
  // Each trail is checked against its own genesis constant, kDualControlGenesis here and
  // kRecoveryGenesis below.
  return print_chain_check("═══ Audit Hash Chain Verification ═══", service.get_chain_links(), db::kDualControlGenesis);
}

HandlerResult verify_recovery_chain(db::recovery::RecoveryService& service) {
  return print_chain_check("═══ Hash Chain Verification ═══", service.get_chain_links(), db::kRecoveryGenesis);
}

}  // namespace grelk::shell
