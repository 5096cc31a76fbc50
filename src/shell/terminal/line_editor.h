#pragma once
// Reading the lines of the interactive shell: a full line editor (GNU
// readline, with completion, hints and history) when standard input is a
// terminal, and plain line reading otherwise.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/result.h"
#include "shell/terminal/completer.h"
#include "shell/terminal/history.h"

namespace grelk::shell {

struct ReadOutcome {
  enum class Status { Line, Interrupted, EndOfInput, Failed };
  Status status = Status::EndOfInput;
  std::string line;     // Line
  std::string failure;  // Failed: the diagnostic form of the failure
};

// The line editor could not be set up on the terminal.
class EditorError {
 public:
  explicit EditorError(IoError error) : error_(std::move(error)) {}
  std::string message() const { return error_.message(); }
  std::string debug() const { return "Io(" + error_.debug() + ")"; }

 private:
  IoError error_;
};

class LineEditor {
 public:
  virtual ~LineEditor() = default;
  virtual ReadOutcome read_line(std::string_view prompt) = 0;
};

// Standard input that is not a terminal: no prompt, no history, one line up
// to a line feed; a backspace removes the character before it.
class PlainLineReader final : public LineEditor {
 public:
  explicit PlainLineReader(std::FILE* input) : input_(input) {}
  ReadOutcome read_line(std::string_view prompt) override;

 private:
  std::FILE* input_;
};

// The terminal editor. Accepted lines are offered to `history`; Ctrl-C at the
// prompt is a key (the terminal's interrupt signal is off while reading).
// One instance at a time: readline's state is process-wide.
class TerminalLineEditor final : public LineEditor {
 public:
  static Result<std::unique_ptr<TerminalLineEditor>, EditorError> create(const GrelkCompleter& completer,
                                                                        History& history);
  ~TerminalLineEditor() override;
  ReadOutcome read_line(std::string_view prompt) override;

  // Offers a line to the history; returns whether it was recorded.
  bool add_history(std::string_view line);
  // Takes the entries of the history (after it was loaded) for navigation.
  void reload_history();
  // How many lines this run recorded.
  std::size_t added() const { return added_; }

 private:
  explicit TerminalLineEditor(History& history) : history_(history) {}
  History& history_;
  std::size_t added_ = 0;
};

}  // namespace grelk::shell
