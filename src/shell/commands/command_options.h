#pragma once
// How the quick modes of the shell commands read their words: an option is
// the first word exactly equal to its name, anywhere among the words, and its
// value is the word after it, whatever that looks like (it may begin with
// "-" or be another option's name). An option that is the last word counts
// as absent; later occurrences are ignored (and named, see CommandWords).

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

// An option found among the words: its name as typed and its value.
struct GivenOption {
  std::string name;
  std::string value;
};

// The words of one command, read through this so that what the command did
// not read can be named: a word that begins with "-" and is neither an
// option the command reads in the mode it runs in, nor the value of one, nor
// one of its positional words, is named in a warning on standard error and
// otherwise ignored. So is every occurrence of an option the command reads
// that does not count (a repeat), whatever the option; the word after it,
// its value, is never shown. Holds a reference to `words`.
class CommandWords {
 public:
  // The first `positionals` words (the subcommand and what follows it) are
  // read by position.
  CommandWords(const std::vector<std::string>& words, std::size_t positionals);

  const std::vector<std::string>& words() const { return words_; }

  // As option_value, keeping the name as typed.
  std::optional<GivenOption> option(std::initializer_list<std::string_view> names);
  std::optional<std::string> value(std::initializer_list<std::string_view> names);
  // As has_word.
  bool flag(std::initializer_list<std::string_view> names);
  // The value of `name` only where the name is the word at `index` and a
  // value follows it; the name anywhere else is not read.
  std::optional<std::string> value_at(std::size_t index, std::string_view name);

  // For an option the command does not read in this mode although its value
  // may be a secret: the option is named as ignored, its values never are.
  void skip_value(std::initializer_list<std::string_view> names);

  // For a command that scans the words itself: a name it looks for, a word
  // it took as a value, and the occurrence at `index` of the option called
  // `names` (which take a value) or `flags` (which take none) that decided
  // what the option is; every other occurrence of it does not count.
  void know(std::string_view name);
  void take(std::size_t index);
  void count(std::vector<std::string_view> names, std::vector<std::string_view> flags, std::size_t index);

  // One warning line per word the command did not read, in the order of the
  // words:
  //   Warning: ca list ignores option "--json"
  //   Warning: cert issue ignores the second "--cn" (the first counts)
  // `reader` names the command in the mode it ran in, `command` the command
  // whose option was repeated (the reader when not given).
  void warn_unread(std::string_view reader, std::string_view command = {}) const;

 private:
  // An option the command read, and the occurrence that counts.
  struct Counted {
    std::vector<std::string> names;
    std::vector<std::string> flags;
    std::size_t index;
  };

  // The index of the first word equal to any of `names`; size() when none is.
  std::size_t first_of(std::initializer_list<std::string_view> names) const;

  const std::vector<std::string>& words_;
  std::vector<bool> taken_;
  std::vector<std::string> known_;
  std::vector<Counted> counted_;
};

// The warning of CommandWords for a command that reads only its first
// `positionals` words.
void warn_unread_options(const std::vector<std::string>& words, std::size_t positionals, std::string_view reader);

// Tells the operator on standard error that an option's value is not one
// the command knows and what it takes instead, where the command goes on
// with a default rather than failing:
//   Warning: unknown value "ed25519" for --algo; using ecdsa-p256
// The value is shown quoted, its control characters escaped (display_quote).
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
