/*
 * Reads options from a command's word list and warns about the words no reader used.
 * `CommandWords` keeps the words, a taken flag for each (the leading positionals start out taken),
 * the option names any reader asked about, and a counted entry for each option value it returned.
 * A command first reads through `option`, `value`, `flag`, `value_at` and `skip_value`, and then
 * calls `warn_unread`. That call uses the recorded state to warn about repeated options that were
 * ignored and about dash-words nobody knows. The file also holds helpers for numeric option values
 * and for building command errors.
 */
#include "shell/commands/command_options.h"

#include <algorithm>

#include "core/escaped_text.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// An exact, case-sensitive comparison against each name.
bool is_one_of(const std::string& word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

// Uses a throwaway reader with no positionals: it only looks up the value and never warns.
std::optional<std::string> option_value(const std::vector<std::string>& words,
                                        std::initializer_list<std::string_view> names) {
  return CommandWords(words, 0).value(names);
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> names) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) { return is_one_of(word, names); });
}

// `taken_` has one flag per word. A positional count larger than the word list is clamped to its
// length.
CommandWords::CommandWords(const std::vector<std::string>& words, std::size_t positionals)
    : words_(words), taken_(words.size(), false) {
  for (std::size_t i = 0; i < positionals && i < words.size(); ++i) taken_[i] = true;
}

// The first occurrence of any of the names wins; its value word is marked taken and the occurrence
// is recorded for `warn_unread`. If no name is found, `first_of` returns the word count, and a
// name in the last position has no value; both give nullopt with nothing recorded. For example,
// {"--cn","x","--cn","y"} gives "x" from index 0.
std::optional<GivenOption> CommandWords::option(std::initializer_list<std::string_view> names) {
  for (auto name : names) know(name);
  const std::size_t index = first_of(names);
  if (index + 1 >= words_.size()) return std::nullopt;
  take(index + 1);
  count(std::vector<std::string_view>(names), {}, index);
  return GivenOption{words_[index], words_[index + 1]};
}

std::optional<std::string> CommandWords::value(std::initializer_list<std::string_view> names) {
  auto given = option(names);
  if (!given) return std::nullopt;
  return std::move(given->value);
}

// Matches the name anywhere, even where it is another option's value. Nothing is recorded, so
// repeats of a flag draw no warning.
bool CommandWords::flag(std::initializer_list<std::string_view> names) {
  for (auto name : names) know(name);
  return has_word(words_, names);
}

// Both the name and the value at that index are marked taken.
std::optional<std::string> CommandWords::value_at(std::size_t index, std::string_view name) {
  // The name elsewhere, or without a value, is a word the command ignores.
  if (index + 1 >= words_.size() || words_[index] != name) return std::nullopt;
  take(index);
  take(index + 1);
  count({name}, {}, index);
  return words_[index + 1];
}

// Marks the value after each untaken name as taken. The increment skips that value, so in "--x
// --x" the second word is read as the value.
void CommandWords::skip_value(std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i + 1 < words_.size(); ++i) {
    if (!taken_[i] && is_one_of(words_[i], names)) take(++i);
  }
}

// Returns the word count when no name is present.
std::size_t CommandWords::first_of(std::initializer_list<std::string_view> names) const {
  auto found =
      std::find_if(words_.begin(), words_.end(), [&](const std::string& word) { return is_one_of(word, names); });
  return static_cast<std::size_t>(std::distance(words_.begin(), found));
}

void CommandWords::know(std::string_view name) { known_.emplace_back(name); }

// Indices past the end are ignored, so a missing value word needs no check.
void CommandWords::take(std::size_t index) {
  if (index < taken_.size()) taken_[index] = true;
}

void CommandWords::count(std::vector<std::string_view> names, std::vector<std::string_view> flags,
                         std::size_t index) {
  counted_.push_back({{names.begin(), names.end()}, {flags.begin(), flags.end()}, index});
}

namespace {

// "second", "third", ..., "tenth", then "11th", "21st", "22nd", ...
std::string ordinal(std::size_t n) {
  static constexpr std::string_view kWords[] = {"first", "second", "third", "fourth", "fifth",
                                                "sixth", "seventh", "eighth", "ninth",  "tenth"};
  if (n >= 1 && n <= 10) return std::string(kWords[n - 1]);
  const std::size_t last = n % 10;
  const bool teen = n % 100 >= 11 && n % 100 <= 13;
  const char* suffix = teen || last == 0 || last > 3 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : "rd";
  return std::to_string(n) + suffix;
}

bool contains(const std::vector<std::string>& names, const std::string& word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

// `passed` starts as the taken flags, and each word that gets a repeat warning is added to it so
// it is not also reported as unknown.
void CommandWords::warn_unread(std::string_view reader, std::string_view command) const {
  if (command.empty()) command = reader;
  std::vector<std::string> warnings(words_.size());
  std::vector<bool> passed(taken_);

  // The occurrences of each option read: its names where they are not the
  // value of another option, each but the counted one with the word after
  // it when the name takes a value.
  for (const Counted& counted : counted_) {
    struct Occurrence {
      std::size_t index;
      std::size_t number;
    };
    std::vector<Occurrence> ignored;
    std::size_t number = 0;
    std::size_t counted_number = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const bool takes_value = contains(counted.names, words_[i]);
      if (!takes_value && !contains(counted.flags, words_[i])) continue;
      // Another occurrence that is already taken, such as the value of some other option, is not
      // counted as a repeat.
      if (i != counted.index && taken_[i]) continue;
      ++number;
      if (i == counted.index) {
        counted_number = number;
      } else {
        ignored.push_back({i, number});
        passed[i] = true;
      }
      if (takes_value && i + 1 < words_.size()) passed[++i] = true;
    }
    const std::string& counted_word = words_[counted.index];
    // For {"--cn","x","--cn","y"}, the counted occurrence is number 1 and the one at index 2 is
    // number 2. That gives "ignores the second \"--cn\" (the first counts)". When the spellings
    // differ, the counted spelling is quoted as well.
    for (const Occurrence& occurrence : ignored) {
      const std::string& word = words_[occurrence.index];
      std::string which = "the " + ordinal(counted_number);
      if (word != counted_word) which += ", " + display_quote(counted_word) + ",";
      warnings[occurrence.index] = "Warning: " + std::string(command) + " ignores the " + ordinal(occurrence.number) +
                                   " " + display_quote(word) + " (" + which + " counts)";
    }
  }

  // The two warning passes never write the same slot, because the first marks its words as passed.
  // Warnings print in word order, at most one per word; a value such as "-5" after `--days` is
  // taken and so is not flagged.
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const std::string& word = words_[i];
    if (!passed[i] && word.starts_with('-') && std::find(known_.begin(), known_.end(), word) == known_.end()) {
      warnings[i] = "Warning: " + std::string(reader) + " ignores option " + display_quote(word);
    }
    if (!warnings[i].empty()) print_warning_line(warnings[i]);
  }
}

// Nothing is read here, so every dash-word after the positionals is reported as an ignored option.
void warn_unread_options(const std::vector<std::string>& words, std::size_t positionals, std::string_view reader) {
  CommandWords(words, positionals).warn_unread(reader);
}

void warn_unknown_value(std::string_view option, std::string_view value, std::string_view used) {
  print_warning_line("Warning: unknown value " + display_quote(value) + " for " + std::string(option) + "; using " +
                     std::string(used));
}

// Only a value above `max` fails the command. Any other parse fault warns and uses the default:
// with max 4294967295, "4294967296" is an error, while "abc" warns and gives 365 when that is the
// default.
Result<std::uint64_t, CommandError> number_option(std::string_view option, std::string_view value,
                                                  std::uint64_t default_value, std::uint64_t max) {
  auto number = parse_decimal(value, max);
  if (number) return *number;
  if (number.error() == DecimalFault::kTooLarge) {
    return unexpected(CommandError::invalid_argument(std::string(option) + " " + std::string(value) +
                                                     " is out of range (at most " + std::to_string(max) + ")"));
  }
  warn_unknown_value(option, value, std::to_string(default_value));
  return default_value;
}

CommandError not_available(std::string_view command_line) {
  return CommandError::other("Command '" + std::string(command_line) + "' is not available in this build");
}

CommandError invalid_state(std::string text) { return CommandError::state(StateError::invalid(std::move(text))); }

CommandError core_failure(const core::Error& error) { return invalid_state(error.message()); }

}  // namespace grelk::shell
