/*
 * Checks split_shell_words against lines whose exact words follow POSIX shell quoting. Each
 * parameterized case pairs a line with its words, covering empty quoted words, comments, continued
 * lines and quotes inside words. A separate test expects an error for open quotes and trailing
 * backslashes.
 */
#include "shell/terminal/shell_words.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Words words;
};

class SplitWords : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWords, GivesTheWordsOfAPosixShell) {
  auto result = split_shell_words(GetParam().line);
  ASSERT_TRUE(result) << GetParam().line;
  EXPECT_EQ(*result, GetParam().words) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitWords,
    ::testing::Values(SplitCase{"", {}}, SplitCase{" \t\n ", {}}, SplitCase{"# only a comment", {}},
                      SplitCase{"ca list", {"ca", "list"}}, SplitCase{"  ca   list  ", {"ca", "list"}},
                      SplitCase{"a\tb\nc", {"a", "b", "c"}}, SplitCase{"a\rb", {"a\rb"}},
                      SplitCase{"cert issue # the rest\nnext", {"cert", "issue", "next"}},
                      SplitCase{"a#b", {"a#b"}}, SplitCase{"''", {""}}, SplitCase{"a '' b", {"a", "", "b"}},
                      SplitCase{"a\"b c\"d", {"ab cd"}}, SplitCase{"'a \"b\" \\c'", {"a \"b\" \\c"}},
                      SplitCase{"\"\\$ \\` \\\" \\\\ \\x\"", {"$ ` \" \\ \\x"}}, SplitCase{"\"a\\\nb\"", {"ab"}},
                      SplitCase{"a\\ b", {"a b"}}, SplitCase{"a\\\nb", {"ab"}},
                      SplitCase{"a \\\n b", {"a", "b"}}, SplitCase{"status \\\n", {"status"}},
                      SplitCase{"a \\\n#b", {"a"}}, SplitCase{"\\#x", {"#x"}},
                      SplitCase{"--cn \"My Server\" --days 30", {"--cn", "My Server", "--days", "30"}},
                      SplitCase{"sign 'ünï cödé'", {"sign", "ünï cödé"}}));

TEST(SplitWordsErrors, OpenQuotesAndTrailingBackslashFail) {
  // "ca \"x\\" ends in a backslash inside a double quote, and "a 'b' \"c" fails even though
  // earlier words split cleanly.
  for (const char* line : {"ca 'unclosed", "ca \"unclosed", "ca \\", "ca \"x\\", "a 'b' \"c"}) {
    EXPECT_FALSE(split_shell_words(line)) << line;
  }
}

}  // namespace
}  // namespace grelk::shell
