#include "shell/db_runner.h"

#include <cstdio>
#include <string>

#include "core/debug_text.h"

namespace grelk::shell {
namespace {

const char* subcommand_word(const Cli& cli) {
  if (std::holds_alternative<AdminArgs>(*cli.subcommand)) return "admin";
  if (std::holds_alternative<RecoveryArgs>(*cli.subcommand)) return "recovery";
  return "dual-control";
}

// A plain-message failure is shown in its diagnostic form: quoted.
int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", debug_quote(message).c_str());
  return 1;
}

}  // namespace

int run_database_command(const Cli& cli, const std::filesystem::path& system_lock_marker) {
  // The lock comes before everything else, so a locked system says so even
  // without a database URL.
  if (lock_marker_present(cli.state_dir, system_lock_marker)) {
    std::fflush(stdout);
    std::fputs(
        "ERROR: CA is LOCKED — all administrative operations are disabled after installation.\n"
        "       Admin, Recovery, and DualControl commands are blocked.\n"
        "       Remove CA_LOCKED from the state directory to unlock (requires admin access).\n",
        stderr);
    return 1;
  }
  if (!cli.database_url) return fail("DATABASE_URL required for this command");
  return fail(std::string("The ") + subcommand_word(cli) + " commands are not available in this build");
}

}  // namespace grelk::shell
