#pragma once
// Names the operator gives a command (--cn, --org, a wizard's answers): one
// that holds a control character is refused before anything is written, as
// it would otherwise reach every terminal the name is shown on later.
// Records stored before are not checked: they load and print escaped.

#include <optional>
#include <string>
#include <string_view>

#include "shell/terminal/command_error.h"
#include "shell/terminal/prompt.h"

namespace grelk::shell {

// InvalidArgument: `--cn "Evil\x1b]0;x" contains a control character,
// which a name cannot hold`; nothing for an absent value.
Result<void, CommandError> check_name_option(std::string_view option, const std::optional<std::string>& value);

// The check of a wizard's text prompt that asks for a name: the refusal
// names the field, and the question is asked again.
AnswerCheck name_answer_check(std::string field);

}  // namespace grelk::shell
