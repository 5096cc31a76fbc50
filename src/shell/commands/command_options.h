#pragma once
// How the quick modes of the shell commands read their words: an option is
// the first word exactly equal to its name, anywhere among the words, and its
// value is the word after it, whatever that looks like (it may begin with
// "-" or be another option's name). An option that is the last word counts
// as absent; later occurrences are ignored.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/io_error.h"
#include "core/result.h"
#include "shell/terminal/command_error.h"

namespace grelk::shell {

// The value of the first word equal to any of `names`.
std::optional<std::string> option_value(const std::vector<std::string>& words,
                                        std::initializer_list<std::string_view> names);

// True when any word equals any of `names`.
bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> names);

// Tells the operator on standard error that an option's value is not one
// the command knows and what it takes instead, where the command goes on
// with a default rather than failing:
//   Warning: unknown value "ed25519" for --algo; using ecdsa-p256
// The value is shown in its diagnostic form (quoted, control characters escaped).
void warn_unknown_value(std::string_view option, std::string_view value, std::string_view used);

// The number that an option's value gives (an optional "+" and ASCII
// digits). A value that is no number gives `default_value`, after
// warn_unknown_value; a number above `max` is refused, never cut to fit:
// InvalidArgument "--days 4294967296 is out of range (at most 4294967295)".
Result<std::uint64_t, CommandError> number_option(std::string_view option, std::string_view value,
                                                  std::uint64_t default_value, std::uint64_t max);

// The answer to a subcommand that this build does not have:
// "Command '{}' is not available in this build", as the dispatcher answers
// for a whole command.
CommandError not_available(std::string_view command_line);

// A prompt's answer, or its failure as the command's (map_dialog_error).
template <typename T>
Result<T, CommandError> dialog_answer(Result<T, IoError> answer) {
  if (!answer) return unexpected(map_dialog_error(answer.error()));
  return std::move(answer).value();
}

// A failure of the command in its own words: State wrapping Invalid.
CommandError invalid_state(std::string text);
// A failure of the key and certificate core, in its own text, as State/Invalid.
CommandError core_failure(const core::Error& error);

}  // namespace grelk::shell
