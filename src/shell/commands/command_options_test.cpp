/*
 * Checks how quick modes read their words: option_value and has_word with exact, case-sensitive
 * matches; CommandWords naming on standard error each dash word not read and each repeat that does
 * not count; number_option's warning and refusal; and the texts of not_available and
 * invalid_state. Each table test builds a CommandWords with one positional word, runs a reader
 * over it, then captures standard error around warn_unread, so the expected warnings depend only
 * on which reads happened before that call.
 */
#include "shell/commands/command_options.h"

#include <functional>

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

// Each row runs option_value: the first word equal to any name wins whatever the order of `names`,
// and the word after it is the value even when it is an option or empty. A name as the last word
// gives nothing, and "--CN" does not match "--cn".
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
  // Whole words only: "-q" is found, while "--quick=1" and "-Q" match neither name.
  EXPECT_TRUE(has_word({"init", "--cn", "-q"}, {"--quick", "-q"}));
  EXPECT_FALSE(has_word({"init", "--quick=1", "-Q"}, {"--quick", "-q"}));
}

TEST(QuickOptions, WordsNotReadAreNamedOnStandardError) {
  using Words = std::vector<std::string>;
  // The reads shared by every row below: the quick flag, the first --cn with its value, and --ca
  // only as word 1.
  auto read = [](CommandWords& words) {
    (void)words.flag({"--quick", "-q"});
    (void)words.value({"--cn"});
    (void)words.value_at(1, "--ca");
  };
  struct Case {
    Words words;
    const char* warnings;
  };
  // In the third row --ca at index 1 takes "-r" through value_at, and the trailing --cn, the only
  // occurrence of a read option, is not named. In the sixth row "-issue" is positional, while --ca
  // at index 1 with nothing after it is not read and so is named.
  const Case cases[] = {
      {{"issue", "-q", "--cn", "-x"}, ""},                // a value
      {{"issue", "-q", "--cn", "x", "--cn", "-y"},        // a later occurrence, its value never named
       "Warning: t ignores the second \"--cn\" (the first counts)\n"},
      {{"issue", "--ca", "-r", "--cn"}, ""},             // a value by position; a read option as the last word
      {{"issue", "--san", "a.example", "-h"},
       "Warning: t ignores option \"--san\"\nWarning: t ignores option \"-h\"\n"},
      {{"issue", "-q", "--ca", "r"}, "Warning: t ignores option \"--ca\"\n"},  // read only as the second word
      // The first word is positional; --ca without a value is not read.
      {{"-issue", "--ca"}, "Warning: t ignores option \"--ca\"\n"},
      {{"issue", "-\x1b[2J", "-"},
       "Warning: t ignores option \"-\\x1b[2J\"\nWarning: t ignores option \"-\"\n"},
  };
  for (const Case& c : cases) {
    CommandWords words(c.words, 1);
    read(words);
    ::testing::internal::CaptureStderr();
    // No second name is passed, so repeats are reported under "t" as well.
    words.warn_unread("t");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings) << ::testing::PrintToString(c.words);
  }

  // A skipped value is never shown, whatever it looks like.
  const Words secret = {"export", "--password", "-hunter2"};
  CommandWords words(secret, 1);
  // --password is not read in this mode: it is named, while "-hunter2" is never printed, although
  // it begins with "-".
  words.skip_value({"--password"});
  ::testing::internal::CaptureStderr();
  words.warn_unread("t");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: t ignores option \"--password\"\n");
}

TEST(QuickOptions, OccurrencesThatDoNotCountAreNamed) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::function<void(CommandWords&)> read;
    const char* warnings;
  };
  auto first_counts = [](CommandWords& words) {
    (void)words.value({"--cn"});
    (void)words.option({"--algorithm", "--algo"});
  };
  // As the subcommands that scan their words: the last occurrence counts.
  auto days_at = [](std::size_t index) {
    // Mimics a subcommand that scans its own words: --days is a known name, every even index from
    // 2 on is taken as a value, and the occurrence at `index` is the one that counts.
    return [index](CommandWords& words) {
      words.know("--days");
      for (std::size_t i = 2; i < words.words().size(); i += 2) words.take(i);
      // With index 5 the occurrences at 1, 3 and 5 are the first, second and third, so the first
      // two are named as not counting.
      words.count({"--days"}, {}, index);
    };
  };
  // In the second row the --cn at index 2 takes the next "--cn" as its value, so that word is no
  // occurrence. The --cn at index 5 has no value but is still the second occurrence. --org is
  // never read.
  const Case cases[] = {
      {{"init", "--cn", "a", "--cn", "b", "--cn", "-c"},
       first_counts,
       "Warning: ca init ignores the second \"--cn\" (the first counts)\n"
       "Warning: ca init ignores the third \"--cn\" (the first counts)\n"},
      // The name as a value is no occurrence; as the last word, without a value, it is.
      {{"init", "--org", "--cn", "--cn", "a", "--cn"}, first_counts,
       "Warning: ca init in quick mode ignores option \"--org\"\n"
       "Warning: ca init ignores the second \"--cn\" (the first counts)\n"},
      {{"init", "--algorithm", "p384", "--algo", "rsa2048"},
       first_counts,
       "Warning: ca init ignores the second \"--algo\" (the first, \"--algorithm\", counts)\n"},
      {{"list", "--ca", "x", "--ca", "y"},
       [](CommandWords& words) { (void)words.value_at(1, "--ca"); },
       "Warning: ca init ignores the second \"--ca\" (the first counts)\n"},
      {{"sign", "--days", "1", "--days", "2", "--days", "3"},
       days_at(5),
       "Warning: ca init ignores the first \"--days\" (the third counts)\n"
       "Warning: ca init ignores the second \"--days\" (the third counts)\n"},
      {{"sign", "--path-length", "1", "--no-path-limit"},
       [](CommandWords& words) {
         // Ordinals run across names and flags together. The flag at index 3 is the second
         // occurrence. The --path-length at 1, whose value at 2 is taken, is the first.
         words.know("--path-length");
         words.know("--no-path-limit");
         words.take(2);
         words.count({"--path-length"}, {"--no-path-limit"}, 3);
       },
       "Warning: ca init ignores the first \"--path-length\" (the second, \"--no-path-limit\", counts)\n"},
      // A repeated secret: named as ignored, its values never shown.
      {{"export", "--password", "a", "--password", "-hunter2", "--password", "-x"},
       [](CommandWords& words) { words.skip_value({"--password"}); },
       "Warning: ca init in quick mode ignores option \"--password\"\n"
       "Warning: ca init in quick mode ignores option \"--password\"\n"
       "Warning: ca init in quick mode ignores option \"--password\"\n"},
  };
  for (const Case& c : cases) {
    CommandWords words(c.words, 1);
    c.read(words);
    ::testing::internal::CaptureStderr();
    // Unread options are named under the first string and repeats under the second, as every
    // expected line shows.
    words.warn_unread("ca init in quick mode", "ca init");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings) << ::testing::PrintToString(c.words);
  }

  // Past the tenth.
  Words many = {"issue"};
  // Twelve --cn pairs: the first counts and eleven are named. Only the last two lines are checked,
  // for the "11th" and "12th" ordinal forms.
  for (int i = 0; i < 12; ++i) many.insert(many.end(), {"--cn", "x"});
  CommandWords words(many, 1);
  (void)words.value({"--cn"});
  ::testing::internal::CaptureStderr();
  words.warn_unread("t");
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(
      "Warning: t ignores the 11th \"--cn\" (the first counts)\nWarning: t ignores the 12th \"--cn\" (the first counts)\n"));
}

// With default 7 and max 255: "+30" is accepted with its plus, while "-1" is no number, since only
// "+" may lead. Each non-number warns with the default used, and control characters are escaped in
// the warning.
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
      {"\x1b[2J", 7, "Warning: unknown value \"\\x1b[2J\" for --days; using 7\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto number = number_option("--days", c.value, 7, 255);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.value;
    EXPECT_EQ(number.value(), c.result) << c.value;
  }
  ::testing::internal::CaptureStderr();
  // 256 is one above the max of 255, so the call fails with InvalidArgument and prints no warning.
  // It is neither clamped to 255 nor replaced by the default.
  auto refused = number_option("--days", "256", 7, 255);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(refused.error().message(), "Invalid argument: --days 256 is out of range (at most 255)");
}

TEST(QuickOptions, NotAvailableAnswer) {
  // not_available quotes the command line. invalid_state's message carries both the State and the
  // Invalid prefixes.
  EXPECT_EQ(not_available("cert list").message(), "Command 'cert list' is not available in this build");
  EXPECT_EQ(invalid_state("CA has no certificate").message(), "State error: Invalid state: CA has no certificate");
}

}  // namespace
}  // namespace grelk::shell
