#include "shell/terminal/text.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

TEST(Truncate, KeepsShortTextsAndCutsOnCharacterBoundaries) {
  EXPECT_EQ(truncate("abcdefghij", 8), "abcde...");
  EXPECT_EQ(truncate("thirteen-byte", 13), "thirteen-byte");
  EXPECT_EQ(truncate("", 3), "");
  EXPECT_EQ(truncate("abcd", 3), "...");
  // "é" is two bytes at offsets 4-5; a cut at 5 would split it.
  EXPECT_EQ(truncate("abcdé-long-text", 8), "abcd...");
  // A four-byte character straddling the cut.
  EXPECT_EQ(truncate("ab\xF0\x9F\x94\x92xyz-more", 8), "ab...");
}

TEST(EscapeControls, ControlCharactersAndInvalidBytesAsHexEscapesEverythingElseAsItIs) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"Test Root CA", "Test Root CA"},
      {"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x94\x92", "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x94\x92"},
      // A backslash stays: an escaped text (or a diagnostic form) is not escaped again.
      {"C:\\x1b \\", "C:\\x1b \\"},
      {"Evil\x1b]0;PWNED\x07\x1b[2J Root\r\nFAKE", "Evil\\x1b]0;PWNED\\x07\\x1b[2J Root\\x0d\\x0aFAKE"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\t\x7f", "\\x09\\x7f"},
      // C1 controls, written as their two UTF-8 bytes; U+00A0 after them is no control.
      {"\xC2\x80\xC2\x9B[2J\xC2\x9F\xC2\xA0", "\\xc2\\x80\\xc2\\x9b[2J\\xc2\\x9f\xC2\xA0"},
      // Bidirectional formatting characters, each end of both ranges and the
      // three marks, as their three or two UTF-8 bytes; U+2029 and U+206A
      // beside the ranges, and U+200D (the joiner of emoji), stay.
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\xe2\\x80\\xaefdp.exe"},
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\xe2\\x80\\xaa\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"\xE2\x80\xA9\xE2\x81\xAA\xE2\x80\x8D", "\xE2\x80\xA9\xE2\x81\xAA\xE2\x80\x8D"},
      // Bytes that are no UTF-8: a lone continuation or CSI byte, a cut
      // sequence, an overlong form, a surrogate.
      {"\x9b[2J", "\\x9b[2J"},
      {"ab\xE2\x82", "ab\\xe2\\x82"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xFFok", "\\xffok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.expected) << c.text;
    EXPECT_EQ(escape_controls(c.expected), c.expected) << c.text;
  }
  EXPECT_EQ(escape_controls_keeping_lines("first\nsecond\x1b[2J\r\n\n"), "first\nsecond\\x1b[2J\\x0d\n\n");
}

TEST(TruncateEscaped, CountsTheEscapedFormAndSplitsNoEscape) {
  // As truncate() where nothing is escaped.
  EXPECT_EQ(truncate_escaped("abcdefghij", 8), "abcde...");
  EXPECT_EQ(truncate_escaped("thirteen-byte", 13), "thirteen-byte");
  EXPECT_EQ(truncate_escaped("abcdé-long-text", 8), "abcd...");
  // "a\x1b" fills 5 of the 5 bytes before "...": kept whole; one byte less
  // and the escape goes whole.
  EXPECT_EQ(truncate_escaped("a\x1b" "bcdef", 8), "a\\x1b...");
  EXPECT_EQ(truncate_escaped("ab\x1b" "cdef", 8), "ab...");
  // Short in bytes, long once escaped.
  EXPECT_EQ(truncate_escaped("\x1b\x1b\x1b", 8), "\\x1b...");
  EXPECT_EQ(truncate_escaped("\x1b\x1b", 8), "\\x1b\\x1b");
  // The cell is padded by the escaped form's width.
  EXPECT_EQ(pad_right(truncate_escaped("A\x1b" "B", 28), 8), "A\\x1bB  ");
}

TEST(ParseDecimal, DigitsWithOneOptionalPlusWithinTheMaximum) {
  constexpr std::uint64_t kU32 = 4294967295;
  constexpr std::uint64_t kU64 = 18446744073709551615ULL;
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    DecimalFault fault;  // when there is no value
  };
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
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.fault) << c.text;
    }
  }
}

TEST(PadRight, PadsToAWidthInCharactersAndKeepsLongerTextsWhole) {
  EXPECT_EQ(pad_right("ID", 5), "ID   ");
  EXPECT_EQ(pad_right("", 3), "   ");
  EXPECT_EQ(pad_right("intermediate-1a2b3c4d", 15), "intermediate-1a2b3c4d");
  EXPECT_EQ(pad_right("Zürich", 8), "Zürich  ");
  std::string rows;
  append_table_row(rows, {{"ID", 4}, {"Name", 6}});
  append_table_row(rows, {{"root-1", 4}, {"x", 6}});
  EXPECT_EQ(rows, "ID   Name  \nroot-1 x     \n");
}

TEST(IndentedLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  EXPECT_EQ(indented_lines("a\r\nb\r\n", "  "), "  a\n  b\n");
  EXPECT_EQ(indented_lines("a\n\nb", "  "), "  a\n  \n  b\n");
  EXPECT_EQ(indented_lines("", "  "), "");
  // A carriage return that ends no line, and every other control
  // character of a line, is shown escaped.
  EXPECT_EQ(indented_lines("a\r", "  "), "  a\\x0d\n");
  EXPECT_EQ(indented_lines("MII\x1b[2J\r\nAB\x9b\n", "  "), "  MII\\x1b[2J\n  AB\\x9b\n");
}

TEST(DisplayDateTime, WholeSecondsInUtc) {
  EXPECT_EQ(display_date_time({1'893'456'000, 999'000'000}), "2030-01-01 00:00:00 UTC");
  EXPECT_EQ(display_date_time({-1, 500'000'000}), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(date_time_text({1'893'456'000, 999'000'000}), "2030-01-01 00:00:00");
}

TEST(DateMinuteText, DateAndMinuteInUtc) {
  EXPECT_EQ(date_minute_text({1'893'542'399, 0}), "2030-01-01 23:59");
  EXPECT_EQ(date_minute_text({-1, 0}), "1969-12-31 23:59");
}

TEST(WhiteSpace, LengthOfTheCharacterAtOrBeforeAnOffset) {
  EXPECT_EQ(white_space_length("\xC2\xA0x", 0), 2u);
  EXPECT_EQ(white_space_length_before("x\xC2\xA0", 3), 2u);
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
    std::string text = c.text;
    erase_last_character(text);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace grelk::shell
