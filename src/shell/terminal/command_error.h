#pragma once
// The failure of a shell command line. The callers print "Error: " and
// message(); handlers match on kind(), never on the text.

#include <optional>
#include <string>

#include "common/error.h"
#include "core/io_error.h"
#include "core/result.h"
#include "core/variant_error.h"
#include "shell/state/state_error.h"

namespace grelk::shell {

enum class CommandErrorKind { UnknownCommand, MissingArgument, InvalidArgument, State, Io, Security, Other, Reported };

class CommandError : public VariantError<CommandError, CommandErrorKind> {
 public:

  static CommandError unknown_command(std::string word) { return {Kind::UnknownCommand, std::move(word)}; }
  static CommandError missing_argument(std::string text) { return {Kind::MissingArgument, std::move(text)}; }
  static CommandError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static CommandError state(StateError error);
  static CommandError io(IoError error);
  static CommandError security(common::Error error);
  static CommandError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // A failure the handler has already told in its own words: the command
  // ends with a failure status and nothing more is printed.
  static CommandError reported() { return {Kind::Reported, {}}; }

  // Handlers propagate the lower errors as they are.
  CommandError(StateError error) : CommandError(state(std::move(error))) {}
  CommandError(IoError error) : CommandError(io(std::move(error))) {}
  CommandError(common::Error error) : CommandError(security(std::move(error))) {}

  // text() is the carried text of UnknownCommand, MissingArgument, InvalidArgument and Other.
  const StateError* state_error() const { return state_ ? &*state_ : nullptr; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const common::Error* security_error() const { return security_ ? &*security_ : nullptr; }

  // message(): "Unknown command: {}", "Missing argument: {}", "Invalid
  // argument: {}", "State error: {}", "IO error: {}", "Security error: {}",
  // or the text alone; empty for Reported.
  // debug(): UnknownCommand("x"), State(Invalid("...")), Io(Os { ... }), Other("...").

 private:
  friend VariantError;
  static const VariantText kVariants[];

  CommandError(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::optional<StateError> state_;
  std::optional<IoError> io_;
  std::optional<common::Error> security_;
};

using CommandResult = Result<void, CommandError>;

// A failed terminal prompt (whose only failure is an I/O error) as the
// command's failure: Io holding "IO error: " and the prompt's error text.
CommandError map_dialog_error(const IoError& prompt_error);

}  // namespace grelk::shell
