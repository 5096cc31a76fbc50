#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/libpq_library.h"
#include "core/threads.h"
#include "shell/cli.h"
#include "shell/commands/repl.h"
#include "shell/db_runner.h"
#include "shell/interactive.h"
#include "shell/terminal/logging.h"
#include "shell/terminal/shell_words.h"
#include "shell/state/shell_state.h"
#include "shell/terminal/style.h"

namespace grelk::shell {
namespace {

int report_failure(const std::string& text) {
  print_error_line(text);
  return 1;
}

bool is_db_command(std::string_view line) {
  auto words = split_shell_words(line);
  return words && !words->empty() && words->front() == "db";
}

}  // namespace

int run_program(int argc, char** argv) {
  install_logging(LogFilter::from_env(std::getenv("GRELK_LOG")), log_colour_from_env(std::getenv("NO_COLOR")));

  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back(kProgramName);
  auto parsed = parse_command_line(args, std::getenv("DATABASE_URL"));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);

  if (cli.is_database_command()) return run_database_command(cli);

  // A `db` command needs the PostgreSQL client library, whose loading (some
  // twenty libraries to map and relocate) takes a good part of what the
  // state's does: it is loaded beside the state, on a thread of its own that
  // does nothing else.
  // Only a head start: where no thread is to be had, the command loads the
  // library itself when it needs it.
  std::optional<std::jthread> libpq_loader;
  if (cli.command && is_db_command(*cli.command)) {
    libpq_loader = core::start_thread<std::jthread>([] { (void)db::load_libpq(); });
  }

  auto loaded = ShellState::load(cli.state_dir);
  if (!loaded) return report_failure(loaded.error().debug());
  ShellState& state = *loaded;

  if (cli.command) {
    auto result = execute(state, *cli.command);
    std::fflush(stdout);
    state.leave_records_to_exit();
    if (!result) {
      if (result.error().kind() == CommandError::Kind::Reported) return 1;
      return report_failure(result.error().message());
    }
    // Output that never arrived (a full disk, a closed pipe) is a failure
    // too: a report redirected into a file must not end as a success.
    if (std::ferror(stdout)) return report_failure("IO error: failed to write standard output");
    return 0;
  }

  auto interactive = run_interactive(state);
  if (!interactive) return report_failure(interactive.error().debug());
  // A line that could not be read ends the shell: every later line is lost,
  // so the run is no success.
  return *interactive == SessionEnd::ReadFailed ? 1 : 0;
}

}  // namespace grelk::shell
