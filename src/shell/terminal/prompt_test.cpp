// The terminal prompts, driven through a pseudo-terminal: keys are written to
// its master side before the prompt reads them from the slave side.

#include "shell/terminal/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/pty.h"

namespace grelk::shell {
namespace {

// The prompts read keys from the slave side of a test pseudo-terminal.
class Pty : public testing::Pty {
 public:
  Prompter prompter(PromptTheme theme = PromptTheme::Plain) const { return Prompter(theme, {slave(), slave()}); }
};

constexpr const char* kDown = "\x1b[B";
constexpr const char* kUp = "\x1b[A";

TEST(PromptText, DefaultTypedEditedAndChecked) {
  Pty pty;
  pty.type("\r");
  EXPECT_EQ(pty.prompter().text("Common Name (CN)", "localhost").value(), "localhost");
  EXPECT_NE(pty.drawn().find("Common Name (CN) [localhost]: "), std::string::npos);

  pty.type("abc\x7f\x7fz\r");
  EXPECT_EQ(pty.prompter().text("Name").value(), "az");
  EXPECT_NE(pty.drawn().find("Name: az\r\n"), std::string::npos);

  // A multi-byte character is erased whole.
  pty.type("x\xc3\xa9\x7fy\r");
  EXPECT_EQ(pty.prompter().text("Name").value(), "xy");

  pty.type("bad\rgood\r");
  auto checked = pty.prompter().text("Word", std::nullopt, [](std::string_view answer) -> std::optional<std::string> {
    if (answer == "bad") return "not that one";
    return std::nullopt;
  });
  EXPECT_EQ(checked.value(), "good");
  EXPECT_NE(pty.drawn().find("not that one"), std::string::npos);

  // Without a default an empty answer is an answer.
  pty.type("\r");
  EXPECT_EQ(pty.prompter().text("Name").value(), "");
}

TEST(PromptNumber, RefusesWhatIsNotAnUnsigned32BitNumber) {
  Pty pty;
  pty.type("abc\r-5\r4294967296\r+7\r");
  EXPECT_EQ(pty.prompter().number("Validity (days)", 365).value(), 7u);
  std::string drawn = pty.drawn();
  EXPECT_NE(drawn.find("Please enter a whole number"), std::string::npos);

  pty.type("\r");
  EXPECT_EQ(pty.prompter().number("Validity (days)", 365).value(), 365u);
  pty.type("4294967295\r");
  EXPECT_EQ(pty.prompter().number("Validity (days)", 365).value(), 4294967295u);
}

TEST(PromptPassword, HiddenConfirmedAndNeverEmpty) {
  Pty pty;
  PasswordConfirmation confirmation{"Confirm password", "Passwords don't match"};
  pty.type("\rsecret-one\rsecret-two\rsecret-one\rsecret-one\r");
  auto password = pty.prompter().password("Backup password", confirmation);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(std::string(password->data(), password->size()), "secret-one");
  std::string drawn = pty.drawn();
  EXPECT_EQ(drawn.find("secret"), std::string::npos) << "the password was echoed";
  EXPECT_NE(drawn.find("A password is required"), std::string::npos);
  EXPECT_NE(drawn.find("Passwords don't match"), std::string::npos);
  EXPECT_NE(drawn.find("Confirm password: "), std::string::npos);

  pty.type("\r");
  auto empty = pty.prompter().password("Password", std::nullopt, /*allow_empty=*/true);
  EXPECT_TRUE(empty.has_value() && empty->empty());
}

TEST(PromptSelect, NothingChosenUntilAnArrowMoves) {
  Pty pty;
  const std::vector<std::string> items = {"Root CA", "Intermediate CA", "Software CA"};
  // Enter with nothing marked does nothing.
  pty.type(std::string("\r") + kDown + kDown + "\r");
  EXPECT_EQ(pty.prompter().select("Select CA type", items).value(), 1u);
  EXPECT_NE(pty.drawn().find("Select CA type: Intermediate CA\r\n"), std::string::npos);

  pty.type(std::string(kUp) + "\r");
  EXPECT_EQ(pty.prompter().select("Select CA type", items).value(), 2u);
  pty.type("jjjk\r");
  EXPECT_EQ(pty.prompter().select("Select CA type", items).value(), 1u);
  pty.type("\r");
  EXPECT_EQ(pty.prompter().select("Profile", items, 0).value(), 0u);
}

// Items and defaults may be stored names, and a pasted answer may hold a C1
// control: all are drawn escaped, while the answer itself stays as typed.
TEST(PromptOutsideTexts, DrawnEscaped) {
  const std::string evil = "Evil\x1b]0;PWNED\x07\x1b[2J";
  const std::string shown = "Evil\\x1b]0;PWNED\\x07\\x1b[2J";
  for (PromptTheme theme : {PromptTheme::Plain, PromptTheme::Colour}) {
    Pty pty;
    pty.type(std::string(kDown) + "\r");
    EXPECT_EQ(pty.prompter(theme).select("Select issuing CA", {evil + " (root-1)", "Other"}).value(), 0u);
    pty.type("\r");
    EXPECT_EQ(pty.prompter(theme).text("Display name", evil).value(), evil);
    pty.type("A\xC2\x9B" "B\r");
    EXPECT_EQ(pty.prompter(theme).text("Common Name (CN)").value(), "A\xC2\x9B" "B");
    const std::string drawn = pty.drawn();
    EXPECT_NE(drawn.find(shown + " (root-1)"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("[" + shown + "]"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("A\\xc2\\x9bB"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("\x1b]0;"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("\xC2\x9B"), std::string::npos) << drawn;
  }
}

TEST(PromptConfirm, DefaultAndExplicitAnswers) {
  Pty pty;
  pty.type("\r");
  EXPECT_TRUE(pty.prompter().confirm("Create this CA?", true).value());
  EXPECT_NE(pty.drawn().find("Create this CA? [Y/n]: "), std::string::npos);
  pty.type("n");
  EXPECT_FALSE(pty.prompter().confirm("Create this CA?", true).value());
  pty.type("\rx\rY");
  EXPECT_TRUE(pty.prompter().confirm("Sure?", std::nullopt).value());
}

TEST(PromptFailures, QuitInterruptClosedAndNoTerminal) {
  struct Case {
    const char* keys;
    const char* expected;
  };
  for (const Case& c : {Case{"\x1b", "Quit not allowed in this case"}, Case{"q", "Quit not allowed in this case"},
                        Case{"\x03", "interrupted"}, Case{"\x04", "input closed"}}) {
    Pty pty;
    pty.type(c.keys);
    auto answer = pty.prompter().select("Choose", {"a", "b"});
    ASSERT_FALSE(answer.has_value()) << c.keys;
    EXPECT_EQ(answer.error().message(), c.expected);
  }
  {
    Pty pty;
    pty.type("\x1b");
    EXPECT_EQ(pty.prompter().confirm("Sure?", true).error().message(), "Quit not allowed in this case");
    pty.type("ab\x04\x03");
    EXPECT_EQ(pty.prompter().text("Name").error().message(), "interrupted");
    pty.type("\x04");
    EXPECT_EQ(pty.prompter().text("Name").error().message(), "input closed");
  }
  {
    Pty pty;
    // A terminal whose other side has gone no longer answers as a terminal.
    pty.hang_up();
    EXPECT_EQ(pty.prompter().text("Name").error().message(), "not a terminal");
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Prompter piped(PromptTheme::Plain, {pipe_fds[0], pipe_fds[1]});
  EXPECT_EQ(piped.text("Name").error().message(), "not a terminal");
  EXPECT_EQ(piped.confirm("Sure?", true).error().message(), "not a terminal");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(PromptTerminalMode, RestoredAfterAnswerAndFailure) {
  Pty pty;
  termios before{};
  ::tcgetattr(pty.slave(), &before);
  pty.type("abc\r");
  ASSERT_TRUE(pty.prompter().text("Name").has_value());
  pty.type("\x03");
  ASSERT_FALSE(pty.prompter().select("Choose", {"a"}).has_value());
  termios after{};
  ::tcgetattr(pty.slave(), &after);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
}

TEST(PromptTheme, ColourOnlyInTheColourTheme) {
  Pty pty;
  ::setenv("CLICOLOR_FORCE", "1", 1);
  pty.type("x\r");
  ASSERT_TRUE(pty.prompter(PromptTheme::Plain).text("Name").has_value());
  std::string plain = pty.drawn();
  pty.type("x\r");
  ASSERT_TRUE(pty.prompter(PromptTheme::Colour).text("Name").has_value());
  std::string colour = pty.drawn();
  ::unsetenv("CLICOLOR_FORCE");
  EXPECT_EQ(plain.find("\x1b[1;"), std::string::npos);
  EXPECT_NE(colour.find("\x1b[1;33m?"), std::string::npos);
}

TEST(DecimalNumber, UnsignedThirtyTwoBitRule) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  for (const Case& c : {Case{"0", 0u}, Case{"+30", 30u}, Case{"007", 7u}, Case{"4294967295", 4294967295u},
                        Case{"4294967296", std::nullopt}, Case{"99999999999999999999", std::nullopt},
                        Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"-", std::nullopt},
                        Case{"-5", std::nullopt}, Case{"++1", std::nullopt}, Case{" 1", std::nullopt},
                        Case{"1 ", std::nullopt}, Case{"abc", std::nullopt}, Case{"\xd9\xa1", std::nullopt}}) {
    EXPECT_EQ(parse_decimal_u32(c.text), c.value) << c.text;
  }
}

}  // namespace
}  // namespace grelk::shell
