#include "shell/commands/status.h"

#include <cstdint>
#include <string>

#include "common/text.h"
#include "shell/commands/command_options.h"
#include "core/time/date_time.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {

std::string_view expiry_state(const core::UtcDateTime& expires_at, const core::UtcDateTime& now) {
  // A CA that expired less than a day ago has no whole day left either way;
  // it is expired, not about to be.
  if (expires_at < now) return "EXPIRED";
  const std::int64_t days = (expires_at.seconds - now.seconds) / core::kSecondsPerDay;
  return days < 90 ? "EXPIRING SOON" : "OK";
}

CommandResult cmd_status(const ShellState& state, const CommandArgs& args) {
  warn_unread_options(args, 0, "status");
  print_line();
  print_line("GRELK System Status");
  print_line("===================");
  print_line();
  print_line("State Directory: " + escape_controls(common::to_utf8_lossy(state.state_dir().string())));
  if (state.locked()) {
    print_line("CA Lockdown:    " + styled("LOCKED", Style::bold_colour(Colour::Red)) + " (CA modifications blocked)");
  } else {
    print_line("CA Lockdown:    " + styled("unlocked", kWarningStyle));
  }
  print_line();

  const auto cas = state.list_cas();
  print_line("Certificate Authorities: " + std::to_string(cas.size()));
  for (const StoredCa* ca : cas) {
    // The clock is read for each CA, as a slow terminal may take a while.
    const std::string_view expiry = expiry_state(ca->expires_at, core::UtcDateTime::now());
    print_line("  " + escape_controls(ca->id) + " - " + escape_controls(ca->common_name) + " [" + std::string(expiry) +
               "]");
  }

  std::size_t total = 0;
  std::size_t revoked = 0;
  for (const StoredCertificate* certificate : state.list_certificates()) {
    ++total;
    if (certificate->revoked) ++revoked;
  }
  print_line();
  print_line("Certificates:");
  print_line("  Total:   " + std::to_string(total));
  print_line("  Valid:   " + std::to_string(total - revoked));
  print_line("  Revoked: " + std::to_string(revoked));
  print_line();
  return {};
}

}  // namespace grelk::shell
