/*
 * Tests the UTF-8 layer against fixed cases. It checks which byte strings are valid, how
 * sequence_at sizes and names a fault, that decoding gives one U+FFFD per skipped byte and that
 * append restores valid text, which Unicode white space trimming removes, and which code points
 * count as alphanumeric through ICU.
 */
#include "core/encoding/utf8.h"

#include <gtest/gtest.h>

namespace grelk::utf8 {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain ascii"));
  // The accented letters rely on this source file being read as UTF-8; the escaped bytes form a
  // four-byte character.
  EXPECT_TRUE(is_valid("ünï \xF0\x9F\x94\x92"));
  EXPECT_TRUE(is_valid("\xEF\xBF\xBD"));  // U+FFFD itself
  EXPECT_TRUE(is_valid("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  // Each case breaks a different rule: a lone or cut-short lead, an overlong lead, an overlong or
  // surrogate or out-of-range second byte, a lead above 0xf4, a lone continuation byte, or 0xff
  // after ASCII.
  for (std::string_view bad : {"\xC3", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xA0", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                               "\xF5\x80\x80\x80", "\x80", "a\xFF", "\xE2\x82"}) {
    EXPECT_FALSE(is_valid(bad)) << bad;
  }
}

// On a fault, the length counts the bytes before the failing point, so a bad second byte gives
// length 1, not the full width.
TEST(Utf8, SequenceIsOneCharacterOrTheLongestStartOfOne) {
  using Fault = Sequence::Fault;
  struct Case {
    std::string_view text;
    std::size_t length;
    Fault fault;
  } cases[] = {
      {"a", 1, Fault::kNone},
      {"\xC3\xA9", 2, Fault::kNone},
      {"\xE2\x82\xAC", 3, Fault::kNone},
      {"\xF0\x9F\x94\x92", 4, Fault::kNone},
      {"\xFF", 1, Fault::kFirstByte},
      {"\x80", 1, Fault::kFirstByte},
      {"\xC0\xAF", 1, Fault::kFirstByte},           // overlong lead
      {"\xE0\x80\xAF", 1, Fault::kFollowingByte},   // overlong: the second byte is out of range
      {"\xED\xA0\x80", 1, Fault::kFollowingByte},   // surrogate
      {"\xF4\x90\x80\x80", 1, Fault::kFollowingByte},  // above U+10FFFF
      {"\xC3" "A", 1, Fault::kFollowingByte},
      {"\xE2\x82" "A", 2, Fault::kFollowingByte},
      {"\xF0\x9F\x94" "A", 3, Fault::kFollowingByte},
      {"\xC3", 1, Fault::kEnd},
      {"\xE2\x82", 2, Fault::kEnd},
      {"\xF0\x9F\x94", 3, Fault::kEnd},
  };
  for (const auto& c : cases) {
    const Sequence sequence = sequence_at(c.text, 0);
    EXPECT_EQ(sequence.length, c.length) << c.text;
    EXPECT_EQ(sequence.fault, c.fault) << c.text;
    // valid() must agree with the fault exactly.
    EXPECT_EQ(sequence.valid(), c.fault == Fault::kNone) << c.text;
  }
}

// Each byte of an invalid start decodes to its own U+FFFD: "\xE2\x82" "A" decodes as two
// replacements and then 'A'.
TEST(Utf8, AnInvalidSequenceIsOneReplacementPerByteAndAppendWritesItBack) {
  struct Case {
    std::string_view text;
    std::u32string code_points;
  } cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xF0\x9F\x94\x92", U"\U0001F512"},
      {"\xE2\x82" "A", U"\uFFFD\uFFFDA"},
      {"\xC0\xA0", U"\uFFFD\uFFFD"},  // an overlong space is not a space
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::u32string decoded;
    std::string encoded;
    for (std::size_t i = 0; i < c.text.size();) {
      decoded.push_back(next_code_point(c.text, i));
      append(encoded, decoded.back());
    }
    EXPECT_EQ(decoded, c.code_points) << c.text;
    // Only valid text can round-trip, because each U+FFFD re-encodes as three bytes rather than
    // the byte it replaced.
    if (is_valid(c.text)) {
      EXPECT_EQ(encoded, c.text);
    }
  }
}

// Trimming works on decoded characters, so multi-byte spaces are removed whole, while overlong
// forms and stray bytes are kept.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view text, trimmed;
  } cases[] = {
      {"  exit \t\n", "exit"},
      {"\xC2\xA0status\xE3\x80\x80", "status"},  // no-break and ideographic space
      {"a b", "a b"},
      {" \xC2\xA0 ", ""},
      {"", ""},
      {"\xE2\x80\xA8x\xC2\x85", "x"},           // line separator, next line
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces stay
      {" \x80", "\x80"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// U+0345, a combining mark, is expected to be Alphabetic, while the combining acute U+0301 is
// expected not to be.
TEST(Utf8, LettersAndNumbersOfAnyScriptAreAlphanumeric) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u0416', U'\u4E2D', U'\u0663', U'\u2167', U'\u00BD', U'\u0345'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'_', U'-', U' ', U'.', U'/', U'\0', U'\u00A0', U'\u200B', U'\u0301', U'\U0001F600'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace grelk::utf8
