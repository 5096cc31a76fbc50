#include "shell/commands/command_options.h"

#include <algorithm>

#include "core/debug_text.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

bool is_one_of(const std::string& word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

std::optional<std::string> option_value(const std::vector<std::string>& words,
                                        std::initializer_list<std::string_view> names) {
  auto found = std::find_if(words.begin(), words.end(), [&](const std::string& word) { return is_one_of(word, names); });
  if (found == words.end() || std::next(found) == words.end()) return std::nullopt;
  return *std::next(found);
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> names) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) { return is_one_of(word, names); });
}

void warn_unknown_value(std::string_view option, std::string_view value, std::string_view used) {
  print_warning_line("Warning: unknown value " + debug_quote(value) + " for " + std::string(option) + "; using " +
                     std::string(used));
}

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
