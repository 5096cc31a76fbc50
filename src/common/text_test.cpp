#include "common/text.h"

#include <gtest/gtest.h>

#include "core/audit/unicode_text.h"

namespace grelk::common {
namespace {

UtcTime at(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
           std::uint32_t nanos = 0) {
  return *UtcTime::from_civil({year, month, day, hour, minute, second, nanos});
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(core::audit_text::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Rfc3339, FractionUsesTheFewestDigitsThatShowTheValue) {
  EXPECT_EQ(format_rfc3339(at(2026, 12, 10, 7, 15, 0)), "2026-12-10T07:15:00Z");
  EXPECT_EQ(format_rfc3339(at(2026, 12, 10, 7, 15, 0, 500'000'000)), "2026-12-10T07:15:00.500Z");
  EXPECT_EQ(format_rfc3339(at(2026, 12, 10, 7, 15, 0, 1'500'000)), "2026-12-10T07:15:00.001500Z");
  EXPECT_EQ(format_rfc3339(at(2026, 12, 10, 7, 15, 0, 7)), "2026-12-10T07:15:00.000000007Z");
  EXPECT_EQ(format_rfc3339(UtcTime{}), "1970-01-01T00:00:00Z");
}

TEST(Rfc3339, ParsesAnyOffsetIntoUtc) {
  const UtcTime expected = at(2026, 12, 10, 5, 15, 0, 250'000'000);
  for (const char* text : {"2026-12-10T05:15:00.25Z", "2026-12-10T07:15:00.250+02:00", "2026-12-10t05:45:00.25+00:30", "2026-12-09T23:15:00.25-06:00"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  for (const char* text : {"", "2026-12-10", "2026-12-10T07:15:00", "2026-13-10T07:15:00Z",
                           "2026-02-30T07:15:00Z", "2026-12-10T24:00:00Z", "2026-12-10T07:15:00Zx",
                           "2026-12-10T07:15:00.Z", "2026-12-10T07:15:00+0200"}) {
    std::string reason;
    EXPECT_FALSE(parse_rfc3339(text, &reason)) << text;
    EXPECT_FALSE(reason.empty()) << text;
  }
}

}  // namespace
}  // namespace grelk::common
