#pragma once
// The failure of a database-backed subcommand (admin, dual-control,
// recovery): a message, and the chain of lower errors that led to it. The
// runner prints "Error: " and report().

#include <string>
#include <utility>
#include <vector>

#include "core/io_error.h"
#include "core/result.h"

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

// The failure of a lower layer (any error with message()) passed on with
// that layer's own message:
//   auto cas = GRELK_TRY(passed_on(web::get_available_cas(connection)));
template <typename T, typename E>
Result<T, GeneralError> passed_on(Result<T, E>&& result) {
  if (!result) return unexpected(GeneralError(result.error().message()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace grelk::shell
