#pragma once
// The failure of a database-backed subcommand (admin, dual-control,
// recovery): a message, and the chain of lower errors that led to it. The
// runner prints "Error: " and report().

#include <string>
#include <vector>

#include "core/io_error.h"

namespace grelk::shell {

class GeneralError {
 public:
  explicit GeneralError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}
  // A failed terminal prompt: "IO error: " and the prompt's error, which is
  // also the cause.
  static GeneralError from_prompt(const IoError& error);

  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The message; with causes, a blank line, "Caused by:" and one line per
  // cause indented by four spaces, or, from two causes on, numbered
  // ("    0: ", "    1: ") with continuation lines under the text.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace grelk::shell
