#include "shell/commands/cert_revoke.h"

#include <fcntl.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/state_entries.h"
#include "core/crl/reason.h"
#include "core/time/date_time.h"
#include "shell/commands/auth.h"
#include "shell/commands/command_options.h"
#include "shell/commands/output_files.h"
#include "shell/state/intent.h"
#include "shell/state/revocation_audit.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using core::crl::kCertificateReasons;

// Exact and case-sensitive, unlike the reading of a stored reason.
bool is_reason(std::string_view word) {
  for (const auto& reason : kCertificateReasons) {
    if (reason.name == word) return true;
  }
  return false;
}

// ["unspecified", "keyCompromise", ...]
std::string reason_list() {
  std::string text = "[";
  for (const auto& reason : kCertificateReasons) {
    if (text.size() > 1) text += ", ";
    text += '"';
    text += reason.name;
    text += '"';
  }
  return text + "]";
}

// 2027-03-01T12:00:00+00:00
std::string expiry_text(const core::UtcDateTime& time) { return core::rfc3339_text({time.seconds, 0}, "+00:00"); }

void warn(const std::string& text) {
  std::fflush(stdout);
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Appends the revocation to audit.log. False, after a warning, when the log
// cannot be opened or the entry cannot be written.
bool log_revocation(const ShellState& state, const RevocationAudit& audit) {
  auto appended = append_revocation_audit(state.state_dir(), audit);
  if (!appended) {
    warn("Warning: " + escape_controls(appended.error().text));
    return false;
  }
  return true;
}

std::string check_mark() { return styled("✓", Style::plain_colour(Colour::Green)); }

}  // namespace

CommandResult cert_revoke(ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("serial number"));
  if (args.size() < 3) return unexpected(CommandError::missing_argument("revocation reason"));
  const std::string& serial = args[1];
  const std::string& reason = args[2];
  CommandWords words(args, 3);
  auto pfx_path = words.value({"--admin-pfx"});
  words.warn_unread("cert revoke");
  if (!pfx_path) return unexpected(CommandError::missing_argument("--admin-pfx <path> required for revocation"));
  if (!is_reason(reason)) return unexpected(CommandError::invalid_argument("Invalid reason. Valid: " + reason_list()));

  print_line();
  auto password = prompt_pfx_password();
  if (!password) return unexpected(CommandError::invalid_argument(password.error().message()));
  auto admin = validate_admin_pfx(state, *pfx_path, *password);
  if (!admin) return unexpected(CommandError::invalid_argument(admin.error().message()));

  print_line();
  print_line(check_mark() + " Authenticated as: " + escape_controls(admin->cn) + " (" +
             std::string(display_name(admin->level)) + ")");
  print_line();

  // An audit.log planted by another user, or one that leads or is linked
  // in from elsewhere, refuses the revocation before anything changes: its
  // entry would go there. A missing one is made now, empty (where its chain
  // starts), so that a log that cannot be given to the state directory's
  // owner fails the command before the revocation is recorded.
  GRELK_TRY_VOID(shell::check_state_entry(state.state_dir(), common::kAuditLogEntry, common::EntryUse::Write));
  auto log_ready = [&]() -> Result<void, common::Error> {
    const common::StateDirectory root = GRELK_TRY(common::StateDirectory::open(state.state_dir()));
    GRELK_TRY_VOID(root.open_or_create(common::kAuditLogEntry, O_RDONLY | O_NONBLOCK, 0644));
    return {};
  }();
  GRELK_TRY_VOID(std::move(log_ready));
  // Only a revocation this command makes may be finished by another shell
  // with this administrator's name.
  if (GRELK_TRY(state.get_certificate(serial))->revoked) {
    return unexpected(invalid_state("Certificate already revoked"));
  }
  const RevocationAudit audit{serial, reason, admin->cn, admin->serial, std::string(display_name(admin->level)),
                              expiry_text(admin->not_after)};
  // The entry's content is on disk before the revocation: should the
  // command be killed before the entry is appended, the next shell appends
  // it (unless a write of it got through).
  Intent intent = GRELK_TRY(Intent::begin(
      state, IntentKind::RevokeCertificate,
      {{"serial", audit.serial}, {"reason", audit.reason}, {"admin_cn", audit.admin_cn},
       {"admin_serial", audit.admin_serial}, {"admin_level", audit.admin_level},
       {"admin_expires", audit.admin_expires},
       {"audit_size", std::to_string(audit_log_size(state.state_dir()))}}));
  GRELK_TRY_VOID(state.revoke_certificate(serial, reason));
  const bool logged = log_revocation(state, audit);
  // Without its entry the revocation is not finished: the marker stays, and
  // the recovery after this failure (or a later one) appends the entry.
  if (logged) intent.done();

  print_line();
  print_line(check_mark() + " Certificate " + escape_controls(serial) + " revoked by " + escape_controls(admin->cn));
  print_line("  Reason: " + reason);
  print_line("  Admin cert serial: " + escape_controls(admin->serial));
  if (logged) print_line("  Audit logged: " + escape_controls((state.state_dir() / common::kAuditLogEntry).string()));
  print_line();
  print_line("Note: Generate a new CRL to publish the revocation.");
  print_line();
  // The revocation stands, but without its audit entry the command has not
  // done all it must: the warning above says why.
  if (!logged) return unexpected(CommandError::reported());
  return {};
}

}  // namespace grelk::shell
