#include "shell/commands/command_options.h"

#include <algorithm>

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

CommandError not_available(std::string_view command_line) {
  return CommandError::other("Command '" + std::string(command_line) + "' is not available in this build");
}

CommandError invalid_state(std::string text) { return CommandError::state(StateError::invalid(std::move(text))); }

CommandError core_failure(const core::Error& error) { return invalid_state(error.message()); }

}  // namespace grelk::shell
