#include "shell/state/rfc3339.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

core::UtcDateTime at(int year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
                     std::uint32_t nanos = 0) {
  core::CivilDateTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = h;
  c.minute = m;
  c.second = s;
  c.nanosecond = nanos;
  return core::UtcDateTime::from_civil(c).value();
}

TEST(Rfc3339, WritesFractionOnlyAsLongAsNeeded) {
  struct Case {
    core::UtcDateTime time;
    const char* text;
  };
  const Case cases[] = {
      {at(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05Z"},
      {at(2024, 1, 2, 3, 4, 5, 500'000'000), "2024-01-02T03:04:05.500Z"},
      {at(2024, 1, 2, 3, 4, 5, 123'000), "2024-01-02T03:04:05.000123Z"},
      {at(2024, 1, 2, 3, 4, 5, 7), "2024-01-02T03:04:05.000000007Z"},
      {at(1, 12, 31, 23, 59, 59), "0001-12-31T23:59:59Z"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {core::UtcDateTime{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_rfc3339(c.time).value(), c.text);
    EXPECT_EQ(parse_rfc3339(c.text).value(), c.time) << c.text;
  }
  EXPECT_FALSE(to_rfc3339(at(10000, 1, 1, 0, 0, 0)).has_value());
  EXPECT_FALSE(to_rfc3339(at(-1, 1, 1, 0, 0, 0)).has_value());
}

TEST(Rfc3339, ReadsOffsetsAsTheSameInstantInUtc) {
  struct Case {
    const char* text;
    core::UtcDateTime time;
  };
  const Case cases[] = {
      {"2024-05-01T14:00:00+02:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T00:30:00-01:30", at(2024, 5, 1, 2, 0, 0)},
      {"2024-05-01t12:00:00z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-12-31T23:00:00-01:00", at(2025, 1, 1, 0, 0, 0)},
      {"2024-05-01T12:00:00.1234567891Z", at(2024, 5, 1, 12, 0, 0, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text).value(), c.time) << c.text;
}

TEST(Rfc3339, RefusesWhatIsNotADateTimeWithOffset) {
  struct Case {
    const char* text;
    const char* complaint;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01 12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0200", "input contains invalid characters"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:60Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"0000-01-01T00:00:00+01:00", "input is out of range"},
      {"9999-12-31T23:30:00-01:00", "input is out of range"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.complaint) << c.text;
  }
}

}  // namespace
}  // namespace grelk::shell
