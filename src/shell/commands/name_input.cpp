/*
 * Fits core::control_character_refusal to two ways a name arrives: an optional command option
 * checked once, and a wizard's answer checked by a closure that owns its field name.
 */
#include "shell/commands/name_input.h"

#include "core/cert/name.h"

namespace grelk::shell {

Result<void, CommandError> check_name_option(std::string_view option, const std::optional<std::string>& value) {
  if (!value) return {};
  if (auto refused = core::control_character_refusal(option, *value)) {
    return unexpected(CommandError::invalid_argument(std::move(*refused)));
  }
  return {};
}

AnswerCheck name_answer_check(std::string field) {
  return [field = std::move(field)](std::string_view answer) { return core::control_character_refusal(field, answer); };
}

}  // namespace grelk::shell
