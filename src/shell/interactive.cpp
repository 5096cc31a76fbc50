/*
 * Runs the interactive loop. CA ids go to the completer, and a line editor is chosen: the terminal
 * editor when standard input is a terminal, otherwise a plain line reader. History is loaded from
 * its file before the banner. Each trimmed line goes to `execute` until exit, quit, end of input
 * or a read failure. History is saved only when the terminal editor added lines.
 */
#include "shell/interactive.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding/utf8.h"
#include "shell/commands/repl.h"
#include "shell/terminal/completer.h"
#include "shell/terminal/history.h"
#include "shell/terminal/style.h"

namespace grelk::shell {
namespace {

constexpr const char* kBanner =
    "\n"
    "  ╔═══════════════════════════════════════════════╗\n"
    "  ║        GRELK - Certificate Authority          ║\n"
    "  ║          Interactive Shell v0.3.0-beta.9      ║\n"
    "  ╚═══════════════════════════════════════════════╝\n"
    "\n"
    "  Type 'help' for available commands.\n"
    "\n";

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

Result<SessionEnd, EditorError> run_interactive(ShellState& state) {
  std::vector<std::string> ca_ids;
  // Completion puts an id into the line, which the editor draws as it is: a
  // stored id holding a control character is not offered.
  for (const auto& [id, ca] : state.cas()) {
    if (!utf8::has_control(id)) ca_ids.push_back(id);
  }
  GrelkCompleter completer(std::move(ca_ids));
  History history;

  std::unique_ptr<LineEditor> editor;
  TerminalLineEditor* terminal = nullptr;
  if (::isatty(STDIN_FILENO)) {
    auto created = TerminalLineEditor::create(completer, history);
    if (!created) return unexpected(created.error());
    // The raw pointer is taken before ownership moves into `editor`. It stays valid for as long as
    // `editor` lives, and it stays null for the plain reader.
    terminal = created->get();
    editor = std::move(*created);
  } else {
    editor = std::make_unique<PlainLineReader>(stdin);
  }

  const auto path = history_path();
  (void)history.load(path);  // a missing or unreadable history starts empty
  // This must follow `history.load`, so the terminal editor sees the loaded entries.
  if (terminal) terminal->reload_history();

  say(kBanner);
  SessionEnd end = SessionEnd::Finished;
  for (;;) {
    ReadOutcome read = editor->read_line("grelk> ");
    // Ctrl-C abandons only the current line; the loop keeps running.
    if (read.status == ReadOutcome::Status::Interrupted) {
      say("^C\n");
      continue;
    }
    if (read.status == ReadOutcome::Status::EndOfInput) {
      say("Goodbye!\n");
      break;
    }
    if (read.status == ReadOutcome::Status::Failed) {
      print_error_line(read.failure);
      end = SessionEnd::ReadFailed;
      break;
    }
    // " quit " is trimmed and ends the session like "quit"; a line of only blanks is skipped.
    std::string_view line = utf8::trim_white_space(read.line);
    if (line == "exit" || line == "quit") {
      say("Goodbye!\n");
      break;
    }
    if (line.empty()) continue;
    auto result = execute(state, line);
    std::fflush(stdout);
    // Errors of kind `Reported` were printed by the command itself; printing them again would show
    // them twice.
    if (!result && result.error().kind() != CommandError::Kind::Reported) {
      print_error_line(result.error().message());
    }
  }

  // The plain reader never saves history, and an empty history does not overwrite the file.
  if (terminal && terminal->added() > 0 && !history.entries().empty()) {
    (void)history.save(path);  // a history that cannot be written is not an error
  }
  return end;
}

}  // namespace grelk::shell
