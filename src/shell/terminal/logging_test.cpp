/*
 * Checks the shell's log behaviour through its public functions: how GRELK_LOG values fall back to
 * info or turn logging off, which directive decides for a given origin, the exact text of
 * formatted lines with and without colour, including escaping of control bytes in messages, and
 * when NO_COLOR turns colour off.
 */
#include "shell/terminal/logging.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

using log::Level;

TEST(LogFilter, FallsBackToInfoAndLogsNothingWhenEmpty) {
  // The values are: unset, an unknown level, an empty level after '=', an empty origin, an unknown
  // level for an origin, and invalid UTF-8. Each one fails to parse and falls back to info, so
  // Info passes and Debug does not.
  for (const char* value : {static_cast<const char*>(nullptr), "bogus", "info,nonsense=", "=debug", "x=loud",
                            "\xFF"}) {
    LogFilter filter = LogFilter::from_env(value);
    EXPECT_TRUE(filter.enabled(Level::Info, "grelk_shell::state")) << (value ? value : "unset");
    EXPECT_FALSE(filter.enabled(Level::Debug, "grelk_shell::state")) << (value ? value : "unset");
  }
  // Commas and spaces alone parse to no directives at all, so even Error is dropped.
  for (const char* value : {"", ",", " , "}) {
    LogFilter filter = LogFilter::from_env(value);
    EXPECT_FALSE(filter.enabled(Level::Error, "grelk_shell::state")) << '"' << value << '"';
  }
}

TEST(LogFilter, TheMostSpecificOriginDecides) {
  // grelk_common::security matches both "" and "grelk_common" and takes debug;
  // grelk_common::backup also matches the longer "off" directive.
  LogFilter filter = LogFilter::from_env("warn,grelk_common=debug,grelk_common::backup=off");
  EXPECT_FALSE(filter.enabled(Level::Info, "grelk_shell::state"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "grelk_shell::state"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "grelk_common::security"));
  EXPECT_FALSE(filter.enabled(Level::Trace, "grelk_common::security"));
  EXPECT_FALSE(filter.enabled(Level::Error, "grelk_common::backup"));

  // Only origin directives: other origins log nothing.
  LogFilter only = LogFilter::from_env("grelk_shell::state=TRACE");
  EXPECT_TRUE(only.enabled(Level::Trace, "grelk_shell::state"));
  // No directive matches this origin, and there is no bare level to fall back on.
  EXPECT_FALSE(only.enabled(Level::Error, "grelk_common::backup"));
  // The later of two equal directives wins.
  EXPECT_TRUE(LogFilter::from_env("error,debug").enabled(Level::Debug, "x"));
}

TEST(LogLine, HasUtcMicrosecondsRightAlignedLevelAndOrigin) {
  // 2026-01-02T03:04:05.123456Z
  std::chrono::system_clock::time_point time{std::chrono::microseconds(1767323045123456)};
  EXPECT_EQ(format_log_line(time, Level::Info, "grelk_shell::state", "No existing state found, starting fresh", false),
            "2026-01-02T03:04:05.123456Z  INFO grelk_shell::state: No existing state found, starting fresh\n");
  // DEBUG and ERROR already fill five columns; INFO and WARN get a leading space.
  EXPECT_EQ(format_log_line(time, Level::Debug, "o", "m", false), "2026-01-02T03:04:05.123456Z DEBUG o: m\n");
  EXPECT_EQ(format_log_line(time, Level::Warn, "o", "m", true),
            "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mo:\x1b[0m m\n");
  // The default time point is the epoch, with zero microseconds.
  EXPECT_EQ(format_log_line(std::chrono::system_clock::time_point{}, Level::Error, "o", "m", false),
            "1970-01-01T00:00:00.000000Z ERROR o: m\n");
  // A message quoting an outside text (a restored member's path) is escaped,
  // coloured or not; the line's own sequences stay.
  EXPECT_EQ(format_log_line(time, Level::Warn, "o", "File checksum mismatch for ca/\x1b]0;x\x07\r\nFAKE", false),
            "2026-01-02T03:04:05.123456Z  WARN o: File checksum mismatch for ca/\\x1b]0;x\\x07\\x0d\\x0aFAKE\n");
  // A non-ASCII control character is escaped byte by byte too, while the line's own colour
  // sequences stay.
  EXPECT_EQ(format_log_line(time, Level::Warn, "o", "\xC2\x9b" "2J", true),
            "\x1b[2m2026-01-02T03:04:05.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mo:\x1b[0m \\xc2\\x9b2J\n");
}

TEST(LogColour, IsOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(log_colour_from_env(nullptr));
  EXPECT_TRUE(log_colour_from_env(""));
  EXPECT_FALSE(log_colour_from_env("1"));
  // NO_COLOR that is not UTF-8 counts as unset, so colour stays on.
  EXPECT_TRUE(log_colour_from_env("\xFF"));
}

}  // namespace
}  // namespace grelk::shell
