/*
 * Checks the `db` command's words, then sends `sync` to the database copy and `status` to a
 * read-only check. The status check opens a connection, lists the CAs, then lists the
 * certificates, counting the revoked ones among them. A failed listing does not stop the other
 * one. The report is printed in full either way, and the command fails at the end if anything
 * could not be read.
 */
#include "shell/commands/db.h"

#include <cstddef>
#include <string>

#include "db/connection.h"
#include "db/store.h"
#include "db/url.h"
#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

constexpr Style kConnectedStyle = Style::plain_colour(Colour::Green);

// Both subcommands open with the same lines; the URL shows no password.
void print_heading(std::string_view heading, std::string_view url) {
  print_line();
  print_line(heading);
  print_line("Database: " + escape_controls(db::mask_password(url)));
  print_line();
}

}  // namespace

CommandResult cmd_db(ShellState& state, const CommandArgs& args) {
  // The subcommand is checked before the URL, so `db foo` with no URL reports an unknown command
  // rather than a missing URL.
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (sync, status)"));
  const std::string& subcommand = args[0];
  if (subcommand != "sync" && subcommand != "status") {
    return unexpected(CommandError::unknown_command("db " + subcommand));
  }
  if (args.size() < 2) return unexpected(CommandError::missing_argument("database URL"));
  const std::string& url = args[1];
  // Only the words from index 2 on, past the subcommand and URL, go to warn_unread_options; they
  // do not stop the command.
  warn_unread_options(args, 2, "db " + subcommand);
  if (subcommand == "sync") {
    print_heading("Syncing local state to PostgreSQL...", url);
    return sync_to_database(state, url);
  }
  print_heading("Checking database connection...", url);
  return db_status(url);
}

CommandResult db_status(std::string_view url) {
  auto connection = db::Connection::open(url);
  if (!connection) {
    // The terminal line escapes control characters, but the returned error carries the raw
    // message.
    print_styled_line("Connection: FAILED - " + escape_controls(connection.error().message()), kRefusalStyle);
    return unexpected(
        CommandError::state(StateError::invalid("Database connection failed: " + connection.error().message())));
  }
  print_styled_line("Connection: OK", kConnectedStyle);
  db::PostgresStore store(*connection);
  // Cleared by either failed listing, so the status check still prints whatever it could read
  // before the command fails.
  bool complete = true;

  auto cas = store.list_cas();
  if (cas) {
    print_line("CAs in database: " + std::to_string(cas->size()));
    for (const auto& ca : *cas) {
      print_line("  - " + escape_controls(ca.ca_id) + " (" + escape_controls(ca.common_name) + ")");
    }
  } else {
    print_line("Failed to list CAs: " + escape_controls(cas.error().message()));
    complete = false;
  }

  auto certificates = store.list_certificates();
  if (certificates) {
    std::size_t revoked = 0;
    // The count is taken from the fetched rows: 3 rows with one revoked print "3 (1 revoked)".
    for (const auto& certificate : *certificates) revoked += certificate.revoked ? 1 : 0;
    print_line("Certificates in database: " + std::to_string(certificates->size()) + " (" +
               std::to_string(revoked) + " revoked)");
  } else {
    print_line("Failed to list certificates: " + escape_controls(certificates.error().message()));
    complete = false;
  }
  print_line();
  // The closing blank line is printed before this check, so a partial report ends the same way as
  // a full one.
  if (!complete) return unexpected(CommandError::other("db status: the database could not be read in full"));
  return {};
}

}  // namespace grelk::shell
