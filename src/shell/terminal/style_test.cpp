/*
 * Checks colours_enabled against a table of terminal and environment combinations, each row
 * stating whether colour results, and checks the exact escape sequences styled gives for the
 * shared styles. The rows fix the order of precedence: CLICOLOR_FORCE overrides NO_COLOR, CLICOLOR
 * "0" and a dumb TERM, while CLICOLOR_FORCE "0" is ignored.
 */
#include "shell/terminal/style.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

TEST(Colours, FollowTheTerminalAndTheColourSwitches) {
  struct Case {
    bool terminal;
    ColourEnvironment environment;
    bool enabled;
  };
  const Case cases[] = {
      {true, {nullptr, nullptr, nullptr, "xterm"}, true},
      {false, {nullptr, nullptr, nullptr, "xterm"}, false},
      {true, {nullptr, nullptr, nullptr, nullptr}, false},  // no TERM: no colour known
      {true, {nullptr, nullptr, nullptr, "dumb"}, false},
      {true, {"", nullptr, nullptr, "xterm"}, false},  // NO_COLOR counts when set at all
      {true, {"1", nullptr, nullptr, "xterm"}, false},
      {true, {nullptr, "0", nullptr, "xterm"}, false},
      {true, {nullptr, "1", nullptr, "xterm"}, true},
      {false, {nullptr, nullptr, "1", nullptr}, true},  // forced, even into a pipe
      {true, {"1", "0", "1", "dumb"}, true},
      {false, {nullptr, nullptr, "0", "xterm"}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The row index in the message names the failing combination.
    EXPECT_EQ(colours_enabled(cases[i].terminal, cases[i].environment), cases[i].enabled) << "case " << i;
  }
}

TEST(Colours, EscapeSequencesOfTheStyles) {
  EXPECT_EQ(styled("Title", kTitleStyle, true), "\x1b[1;36mTitle\x1b[0m");
  EXPECT_EQ(styled("done", kSuccessStyle, true), "\x1b[1;32mdone\x1b[0m");
  EXPECT_EQ(styled("no", kRefusalStyle, true), "\x1b[31mno\x1b[0m");
  EXPECT_EQ(styled("Summary:", kBoldStyle, true), "\x1b[1mSummary:\x1b[0m");
  EXPECT_EQ(styled("Title", kTitleStyle, false), "Title");
  // Style{} has no codes, so even with colour enabled the text comes back unchanged.
  EXPECT_EQ(styled("plain", Style{}, true), "plain");
}

}  // namespace
}  // namespace grelk::shell
