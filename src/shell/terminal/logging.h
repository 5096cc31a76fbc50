#pragma once
// The log of the shell: one line per event on standard output,
// "2026-01-02T03:04:05.123456Z  INFO grelk_shell::state: message", filtered
// by the GRELK_LOG variable (a level, or origin=level, comma-separated).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace grelk::shell {

class LogFilter {
 public:
  // From the value of GRELK_LOG, nullptr when unset. Unset, not UTF-8 or
  // holding an invalid directive: "info". Set but empty: nothing is logged.
  static LogFilter from_env(const char* value);
  // Parses the directives; nothing when one of them is invalid.
  static std::optional<LogFilter> parse(std::string_view text);

  bool enabled(log::Level level, std::string_view origin) const;

 private:
  struct Directive {
    std::string origin;               // empty: every origin
    std::optional<log::Level> least;  // nothing: off
  };
  std::vector<Directive> directives_;
};

// Colour unless NO_COLOR is set to a non-empty UTF-8 value.
bool log_colour_from_env(const char* no_color);

// One log line: UTC time, level, origin and the message, escaped
// (escape_controls).
std::string format_log_line(std::chrono::system_clock::time_point time, log::Level level, std::string_view origin,
                            std::string_view message, bool colour);

// Sends the events of grelk::log and of the libraries' general logger to
// standard output through the filter.
void install_logging(LogFilter filter, bool colour);

}  // namespace grelk::shell
