#pragma once
// What the interactive shell offers on the completion key and as a hint:
// command words, the subcommands of five commands, a few argument words and
// the ids of the CAs known when the shell started.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grelk::shell {

class GrelkCompleter {
 public:
  explicit GrelkCompleter(std::vector<std::string> ca_ids) : ca_ids_(std::move(ca_ids)) {}

  // Candidates for the text of `line` before the byte offset `cursor`.
  std::vector<std::string> complete_command(std::string_view line, std::size_t cursor) const;
  std::vector<std::string> complete_subcommand(std::string_view command, std::string_view partial) const;
  std::vector<std::string> complete_argument(std::string_view command, std::string_view subcommand,
                                             std::string_view partial) const;

  // Where the replaced text begins: just after the last white-space
  // character before the cursor, or 0.
  static std::size_t completion_start(std::string_view line, std::size_t cursor);

  // The rest of the single candidate for the whole line, when the cursor is
  // at its end and that candidate extends the last word.
  std::optional<std::string> hint(std::string_view line, std::size_t cursor) const;

  const std::vector<std::string>& ca_ids() const { return ca_ids_; }

 private:
  std::vector<std::string> ca_ids_;
};

}  // namespace grelk::shell
