#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace grelk {
namespace {

TEST(DebugQuote, QuotesAndEscapesEveryControlCharacterAndInvalidByte) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", R"("")"},
      {"plain Zürich", R"("plain Zürich")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x1b[2J\x07\x7f", R"("\u{1b}[2J\u{7}\u{7f}")"},
      // C1 controls are control characters too; U+00A0 is not.
      {"\xC2\x9B" "2J\xC2\x85\xC2\xA0", "\"\\u{9b}2J\\u{85}\xC2\xA0\""},
      // Bytes that are not UTF-8 by their value: a lone CSI byte, a cut
      // sequence, a byte that starts nothing.
      {"\x9b[2J", R"("\x9b[2J")"},
      {"a\xE2\x82", R"("a\xe2\x82")"},
      {"\xFF", R"("\xff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace grelk
