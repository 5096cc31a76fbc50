/*
 * Runs the database-backed subcommands. The CA lock is checked first, then the database URL, then
 * the connection is opened and the acting user found. After that, `dispatch` picks the handler
 * that matches the `Cli`'s subcommand variant. Each failure is printed on standard error and
 * turned into exit status 1. A handler left null in `DatabaseHandlers` fails with a "not
 * available" message rather than being called.
 */
#include "shell/db_runner.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/debug_text.h"
#include "core/encoding/utf8.h"
#include "db/connection.h"
#include "shell/commands/admin.h"
#include "shell/commands/dual_control.h"
#include "shell/commands/recovery.h"
#include "shell/terminal/style.h"

namespace grelk::shell {
namespace {

// One line per subcommand: a handler takes its place here when it joins the
// program.
constexpr DatabaseHandlers kProgramHandlers = {
    .admin = handle_admin,
    .recovery = handle_recovery,
    .dual_control = handle_dual_control,
};

// Prints the report and returns the exit status, so each failure path is a single `return`.
int print_failure(const std::string& text) {
  print_error_report(text);
  return 1;
}

GeneralError not_available(const char* word) {
  return GeneralError(std::string("The ") + word + " commands are not available in this build");
}

// `cli.subcommand` must hold a value. Anything that is neither admin nor recovery is read as
// dual-control by `std::get`. Only the dual-control handler receives `user`.
HandlerResult dispatch(const Cli& cli, const DatabaseHandlers& handlers, db::Connection& connection,
                       const std::string& user) {
  const Commands& subcommand = *cli.subcommand;
  if (const auto* admin = std::get_if<AdminArgs>(&subcommand)) {
    if (!handlers.admin) return unexpected(not_available("admin"));
    return handlers.admin(connection, admin->command);
  }
  if (const auto* recovery = std::get_if<RecoveryArgs>(&subcommand)) {
    if (!handlers.recovery) return unexpected(not_available("recovery"));
    return handlers.recovery(connection, recovery->command);
  }
  const auto& dual_control = std::get<DualControlArgs>(subcommand);
  if (!handlers.dual_control) return unexpected(not_available("dual-control"));
  return handlers.dual_control(connection, dual_control.command, user);
}

}  // namespace

const DatabaseHandlers& program_handlers() { return kProgramHandlers; }

std::string acting_user() {
  // `sysconf` may return -1 when there is no limit, so 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // The buffer doubles while it is too small. Any other error, or an id with no entry, leaves
  // `found` null.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_name || !utf8::is_valid(found->pw_name)) return "unknown";
  return found->pw_name;
}

int run_database_command(const Cli& cli, const DatabaseHandlers& handlers,
                         const std::filesystem::path& system_lock_marker) {
  // The lock comes before everything else, so a locked system says so even
  // without a database URL.
  if (lock_marker_present(cli.state_dir, system_lock_marker)) {
    // Standard output is flushed first, so anything already written appears before the error text.
    std::fflush(stdout);
    std::fputs(
        "ERROR: CA is LOCKED — all administrative operations are disabled after installation.\n"
        "       Admin, Recovery, and DualControl commands are blocked.\n"
        "       Remove CA_LOCKED from the state directory to unlock (requires admin access).\n",
        stderr);
    return 1;
  }
  // A plain-message failure is shown in its diagnostic form: quoted.
  if (!cli.database_url) return print_failure(debug_quote("DATABASE_URL required for this command"));

  // A connection failure is printed in its debug form, and no handler is called.
  auto connection = db::Connection::open(*cli.database_url);
  if (!connection) return print_failure(connection.error().debug());

  // The user is looked up for every subcommand, though only dual-control uses it.
  const std::string user = acting_user();
  auto result = dispatch(cli, handlers, *connection, user);
  // A handler's failure is printed through `report()`, with its chain of causes.
  if (!result) return print_failure(result.error().report());
  return 0;
}

}  // namespace grelk::shell
