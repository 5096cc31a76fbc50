/*
 * Checks the shell text helpers against fixed inputs: byte-limited truncation on character
 * boundaries, decimal parsing with its two faults, padding by code points, table rows, indented
 * lines, UTC date formatting, white-space measuring and erasing with marks. The table-driven tests
 * stream each input into their expectations, so a failure names its case.
 */
#include "shell/text.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

TEST(Truncate, KeepsShortTextsAndCutsOnCharacterBoundaries) {
  // A max of 8 leaves 5 bytes before "...", so "abcde" is kept.
  EXPECT_EQ(truncate("abcdefghij", 8), "abcde...");
  EXPECT_EQ(truncate("thirteen-byte", 13), "thirteen-byte");
  EXPECT_EQ(truncate("", 3), "");
  // A max of exactly 3 leaves room for the ellipsis alone.
  EXPECT_EQ(truncate("abcd", 3), "...");
  // "é" is two bytes at offsets 4-5; a cut at 5 would split it.
  EXPECT_EQ(truncate("abcdé-long-text", 8), "abcd...");
  // A four-byte character straddling the cut.
  EXPECT_EQ(truncate("ab\xF0\x9F\x94\x92xyz-more", 8), "ab...");
}

TEST(ParseDecimal, DigitsWithOneOptionalPlusWithinTheMaximum) {
  // These are the largest 32-bit and 64-bit unsigned values, so the cases probe each bound and one
  // past it.
  constexpr std::uint64_t kU32 = 4294967295;
  constexpr std::uint64_t kU64 = 18446744073709551615ULL;
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    DecimalFault fault;  // when there is no value
  };
  // Cases with a value leave the fault at its default. Cases without one list the fault that
  // parse_decimal must report.
  const Case cases[] = {
      {"0", kU32, 0, {}},
      {"+7", kU32, 7, {}},
      {"007", kU32, 7, {}},
      {"4294967295", kU32, kU32, {}},
      {"18446744073709551615", kU64, kU64, {}},
      {"4294967296", kU32, {}, DecimalFault::kTooLarge},
      {"18446744073709551616", kU64, {}, DecimalFault::kTooLarge},
      {"99999999999999999999999", kU64, {}, DecimalFault::kTooLarge},
      {"9", 5, {}, DecimalFault::kTooLarge},
      {"", kU32, {}, DecimalFault::kNotANumber},
      {"+", kU32, {}, DecimalFault::kNotANumber},
      {"++1", kU32, {}, DecimalFault::kNotANumber},
      {"-1", kU32, {}, DecimalFault::kNotANumber},
      {" 1", kU32, {}, DecimalFault::kNotANumber},
      {"1e3", kU32, {}, DecimalFault::kNotANumber},
      // Too many digits, but no number at all.
      {"99999999999999999999x", kU64, {}, DecimalFault::kNotANumber},
  };
  for (const Case& c : cases) {
    auto parsed = parse_decimal(c.text, c.max);
    if (c.value) {
      EXPECT_EQ(parsed.value(), *c.value) << c.text;
    } else {
      // ASSERT ends the test here, so error() is never read on a result that holds a value.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.fault) << c.text;
    }
  }
}

TEST(PadRight, PadsToAWidthInCharactersAndKeepsLongerTextsWhole) {
  EXPECT_EQ(pad_right("ID", 5), "ID   ");
  EXPECT_EQ(pad_right("", 3), "   ");
  EXPECT_EQ(pad_right("intermediate-1a2b3c4d", 15), "intermediate-1a2b3c4d");
  // "ü" is two bytes but one code point, so two spaces pad the six characters to 8.
  EXPECT_EQ(pad_right("Zürich", 8), "Zürich  ");
  std::string rows;
  append_table_row(rows, {{"ID", 4}, {"Name", 6}});
  append_table_row(rows, {{"root-1", 4}, {"x", 6}});
  // Cells are padded even at the end of the row. "root-1" is wider than 4, so it is kept whole,
  // with one separating space.
  EXPECT_EQ(rows, "ID   Name  \nroot-1 x     \n");
}

TEST(IndentedLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  EXPECT_EQ(indented_lines("a\r\nb\r\n", "  "), "  a\n  b\n");
  EXPECT_EQ(indented_lines("a\n\nb", "  "), "  a\n  \n  b\n");
  EXPECT_EQ(indented_lines("", "  "), "");
  // A carriage return that no line feed follows stays in the line as it is.
  EXPECT_EQ(indented_lines("a\r", "  "), "  a\r\n");
}

TEST(DisplayDateTime, WholeSecondsInUtc) {
  // Fractions of a second never carry: 1893456000 s plus 0.999 s stays at 00:00:00, and -1 s plus
  // 0.5 s stays in the last second of 1969.
  EXPECT_EQ(display_date_time({1'893'456'000, 999'000'000}), "2030-01-01 00:00:00 UTC");
  EXPECT_EQ(display_date_time({-1, 500'000'000}), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(date_time_text({1'893'456'000, 999'000'000}), "2030-01-01 00:00:00");
}

TEST(DateMinuteText, DateAndMinuteInUtc) {
  // 1893542399 is 1893456000 plus 86399, the last second of that day.
  EXPECT_EQ(date_minute_text({1'893'542'399, 0}), "2030-01-01 23:59");
  EXPECT_EQ(date_minute_text({-1, 0}), "1969-12-31 23:59");
}

TEST(WhiteSpace, LengthOfTheCharacterAtOrBeforeAnOffset) {
  EXPECT_EQ(white_space_length("\xC2\xA0x", 0), 2u);
  EXPECT_EQ(white_space_length_before("x\xC2\xA0", 3), 2u);
  // "é" is well-formed but is no white space.
  EXPECT_EQ(white_space_length("\xC3\xA9", 0), 0u);
  EXPECT_EQ(white_space_length("\xC0\xA0", 0), 0u);  // an overlong space is not a space
}

TEST(EraseLastCharacter, RemovesWholeCharactersWithTheirMarks) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"ab", "a"},
      {"aé", "a"},
      {"ae\xCC\x81", "a"},                                    // e + combining acute
      {"a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "a"},             // thumbs up + skin tone
      {"a\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "a"},  // man ZWJ woman
  };
  for (auto& c : cases) {
    // Each case erases a copy, so c.text still holds the input for the failure message.
    std::string text = c.text;
    erase_last_character(text);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace grelk::shell
