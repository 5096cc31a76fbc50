#include "shell/commands/command_options.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

TEST(QuickOptions, FirstOccurrenceWithTheFollowingWordWhateverItIs) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::initializer_list<std::string_view> names;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"issue", "-q", "--cn", "x", "--cn", "y"}, {"--cn"}, "x"},
      {{"issue", "--cn", "--profile", "tls-client"}, {"--cn"}, "--profile"},
      {{"issue", "--cn", "-q"}, {"--cn"}, "-q"},
      {{"issue", "-q", "--cn"}, {"--cn"}, std::nullopt},  // the last word counts as absent
      {{"issue", "--cn", ""}, {"--cn"}, ""},
      {{"init", "--algo", "rsa2048", "--algorithm", "p384"}, {"--algorithm", "--algo"}, "rsa2048"},
      {{"init", "--algorithm", "p384", "--algo", "rsa2048"}, {"--algorithm", "--algo"}, "p384"},
      {{"init", "--CN", "x"}, {"--cn"}, std::nullopt},
      {{}, {"--cn"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(option_value(c.words, c.names), c.value) << ::testing::PrintToString(c.words);
  }
  EXPECT_TRUE(has_word({"init", "--cn", "-q"}, {"--quick", "-q"}));
  EXPECT_FALSE(has_word({"init", "--quick=1", "-Q"}, {"--quick", "-q"}));
}

TEST(QuickOptions, WordsNotReadAreNamedOnStandardError) {
  using Words = std::vector<std::string>;
  auto read = [](CommandWords& words) {
    (void)words.flag({"--quick", "-q"});
    (void)words.value({"--cn"});
    (void)words.value_at(1, "--ca");
  };
  struct Case {
    Words words;
    const char* warnings;
  };
  const Case cases[] = {
      {{"issue", "-q", "--cn", "-x", "--cn", "y"}, ""},  // a value, and a later occurrence of a read option
      {{"issue", "--ca", "-r", "--cn"}, ""},             // a value by position; a read option as the last word
      {{"issue", "--san", "a.example", "-h"},
       "Warning: t ignores option \"--san\"\nWarning: t ignores option \"-h\"\n"},
      {{"issue", "-q", "--ca", "r"}, "Warning: t ignores option \"--ca\"\n"},  // read only as the second word
      // The first word is positional; --ca without a value is not read.
      {{"-issue", "--ca"}, "Warning: t ignores option \"--ca\"\n"},
      {{"issue", "-\x1b[2J", "-"},
       "Warning: t ignores option \"-\\u{1b}[2J\"\nWarning: t ignores option \"-\"\n"},
  };
  for (const Case& c : cases) {
    CommandWords words(c.words, 1);
    read(words);
    ::testing::internal::CaptureStderr();
    words.warn_unread("t");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings) << ::testing::PrintToString(c.words);
  }

  // A skipped value is never shown, whatever it looks like.
  const Words secret = {"export", "--password", "-hunter2"};
  CommandWords words(secret, 1);
  words.skip_value({"--password"});
  ::testing::internal::CaptureStderr();
  words.warn_unread("t");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: t ignores option \"--password\"\n");
}

TEST(QuickOptions, NumberOptionWarnsForWordsAndRefusesLargeNumbers) {
  struct Case {
    const char* value;
    std::uint64_t result;
    const char* warning;
  };
  const Case cases[] = {
      {"+30", 30, ""},
      {"255", 255, ""},
      {"x", 7, "Warning: unknown value \"x\" for --days; using 7\n"},
      {"-1", 7, "Warning: unknown value \"-1\" for --days; using 7\n"},
      {"\x1b[2J", 7, "Warning: unknown value \"\\u{1b}[2J\" for --days; using 7\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto number = number_option("--days", c.value, 7, 255);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.value;
    EXPECT_EQ(number.value(), c.result) << c.value;
  }
  ::testing::internal::CaptureStderr();
  auto refused = number_option("--days", "256", 7, 255);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(refused.error().message(), "Invalid argument: --days 256 is out of range (at most 255)");
}

TEST(QuickOptions, NotAvailableAnswer) {
  EXPECT_EQ(not_available("cert list").message(), "Command 'cert list' is not available in this build");
  EXPECT_EQ(invalid_state("CA has no certificate").message(), "State error: Invalid state: CA has no certificate");
}

}  // namespace
}  // namespace grelk::shell
