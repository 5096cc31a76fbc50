#pragma once
// Terminal prompts: text with a default and a check, a hidden password with
// an optional confirmation, a single choice and a yes/no question.
//
//   Prompter prompter;  // plain style, keys from standard input, drawn on standard error
//   auto name = prompter.text("Common Name (CN)", "localhost");
//   if (!name) return unexpected(map_dialog_error(name.error()));
//
// Keys are read with the terminal in raw mode (restored afterwards, also on
// failure). When the input is not a terminal every prompt fails at once with
// "not a terminal" instead of waiting for keys that never come. The only
// failure is an IoError: "not a terminal", "input closed" (end of input or
// Ctrl-D on an empty answer), "interrupted" (Ctrl-C), "Quit not allowed in
// this case" (Escape or "q" at a choice or a yes/no question), or the
// operating system's error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io_error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::shell {

// Plain: no colour at all. Colour: marks and answers coloured when standard
// error takes colour (see style.h).
enum class PromptTheme { Plain, Colour };

struct PromptTerminal {
  int input_fd = 0;
  int output_fd = 2;
};

// A check of an answer: the text to show before asking again, or none to accept.
using AnswerCheck = std::function<std::optional<std::string>(std::string_view answer)>;

struct PasswordConfirmation {
  std::string prompt;    // e.g. "Confirm password"
  std::string mismatch;  // e.g. "Passwords don't match": shown, then both are asked again
};

class Prompter {
 public:
  explicit Prompter(PromptTheme theme = PromptTheme::Plain, PromptTerminal terminal = {});

  // An empty answer takes the default when there is one.
  Result<std::string, IoError> text(std::string_view prompt, std::optional<std::string> default_value = std::nullopt,
                                    const AnswerCheck& check = {}) const;
  // An unsigned 32-bit decimal number (parse_decimal_u32); anything else is
  // refused and asked again.
  Result<std::uint32_t, IoError> number(std::string_view prompt, std::optional<std::uint32_t> default_value) const;
  // Hidden input. An empty password is refused unless `allow_empty`.
  Result<SecretString, IoError> password(std::string_view prompt,
                                         const std::optional<PasswordConfirmation>& confirmation = std::nullopt,
                                         bool allow_empty = false, const AnswerCheck& check = {}) const;
  // The index of the chosen item; arrows (or j/k) move, Enter chooses. With
  // no default nothing is marked until an arrow is pressed.
  Result<std::size_t, IoError> select(std::string_view prompt, const std::vector<std::string>& items,
                                      std::optional<std::size_t> default_index = std::nullopt) const;
  // y or n; Enter takes the default when there is one.
  Result<bool, IoError> confirm(std::string_view prompt, std::optional<bool> default_value) const;

 private:
  PromptTheme theme_;
  PromptTerminal terminal_;
};

// An optional single "+", then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace grelk::shell
