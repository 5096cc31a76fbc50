/*
 * Tests UtcDateTime's civil conversion and display text, the DER Time of certificate bounds, and
 * how validity windows are built. Fixed readings make the expected bounds exact. Clock-based
 * windows can only be bracketed between readings taken before and after the call.
 */
#include "core/cert/validity.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::to_hex;

// A date that is refused is reported with its year, month and day as a test failure.
UtcDateTime at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  auto time = UtcDateTime::from_civil({y, mo, d, h, mi, s, ns});
  EXPECT_TRUE(time) << y << "-" << mo << "-" << d;
  return *time;
}

// The hex of the ASCII text, to compare with the content octets of a DER Time.
std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }

// Seconds count from 1970-01-01 UTC: one second before that is -1 with the nanoseconds kept, 2^31
// falls in 2038, and year 1 is far negative.
TEST(UtcDateTime, CivilFieldsRoundTrip) {
  struct Case {
    CivilDateTime civil;
    std::int64_t seconds;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59, 5}, -1},
      {{2000, 2, 29, 12, 0, 0, 0}, 951'825'600},
      {{2038, 1, 19, 3, 14, 8, 0}, 2'147'483'648},
      {{2262, 4, 11, 23, 47, 17, 0}, 9'223'372'037},  // past the end of 64-bit nanoseconds
      {{9999, 12, 31, 23, 59, 59, 999'999'999}, 253'402'300'799},
      {{1, 1, 1, 0, 0, 0, 0}, -62'135'596'800},
  };
  for (const auto& c : cases) {
    auto time = UtcDateTime::from_civil(c.civil);
    ASSERT_TRUE(time) << c.seconds;
    EXPECT_EQ(time->seconds, c.seconds);
    EXPECT_EQ(time->nanoseconds, c.civil.nanosecond);
    // Converting back must give the same fields, nanoseconds included.
    EXPECT_EQ(time->civil(), c.civil) << c.seconds;
  }
}

TEST(UtcDateTime, ImpossibleFieldsAreRefused) {
  // The cases cover nonexistent days (29 February in 2023 and 2100, 30 February, 31 April), months
  // 0 and 13, hour 24, minute and second 60, a full second of nanoseconds, and a year far out of
  // range.
  const CivilDateTime cases[] = {
      {2023, 2, 29, 0, 0, 0, 0}, {2024, 2, 30, 0, 0, 0, 0},  {2100, 2, 29, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0},   {2024, 4, 31, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},  {2024, 1, 1, 0, 0, 60, 0},
      {2024, 1, 1, 0, 0, 0, 1'000'000'000}, {2'000'000'000, 1, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto time = UtcDateTime::from_civil(c);
    ASSERT_FALSE(time) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(time.error().kind(), Error::Kind::Encoding);
  }
  // 2000 is divisible by 400, so it is a leap year, unlike 2100.
  EXPECT_TRUE(UtcDateTime::from_civil({2000, 2, 29, 0, 0, 0, 0}));
}

TEST(UtcDateTime, DisplayTextShowsAFractionOnlyWhenThereIsOne) {
  struct Case {
    UtcDateTime time;
    std::string_view text;
  } cases[] = {
      {at(2030, 1, 1, 0, 0, 0), "2030-01-01 00:00:00 UTC"},
      {at(2030, 1, 1, 0, 0, 0, 120'000'000), "2030-01-01 00:00:00.120 UTC"},
      {at(2030, 1, 1, 0, 0, 0, 500'000), "2030-01-01 00:00:00.000500 UTC"},
      {at(2030, 1, 1, 0, 0, 0, 1), "2030-01-01 00:00:00.000000001 UTC"},
      {at(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31 23:59:59.999999999 UTC"},
  };
  // Tracing the cases: the fraction appears only when nonzero, in groups of three digits: 120 ms
  // shows as .120, 500 µs as .000500 and 1 ns with all nine digits.
  for (const auto& c : cases) EXPECT_EQ(display_text(c.time), c.text);
}

// UTCTime (tag 0x17, two-digit year) covers times through 2049, and GeneralizedTime (0x18,
// four-digit year) covers 2050 on. Fractions are dropped in both forms.
TEST(CertificateTime, UtcTimeBefore2050GeneralizedTimeFrom2050) {
  struct Case {
    UtcDateTime time;
    std::uint8_t tag;
    std::string_view text;
  } cases[] = {
      {at(1970, 1, 1, 0, 0, 0), 0x17, "700101000000Z"},
      {at(2000, 2, 29, 1, 2, 3), 0x17, "000229010203Z"},
      {at(2024, 7, 9, 8, 5, 6, 999'999'999), 0x17, "240709080506Z"},
      {at(2049, 12, 31, 23, 59, 59, 999'000'000), 0x17, "491231235959Z"},
      {at(2050, 1, 1, 0, 0, 0), 0x18, "20500101000000Z"},
      {at(2262, 4, 12, 0, 0, 0), 0x18, "22620412000000Z"},
      {at(9999, 12, 31, 23, 59, 59, 999'999'999), 0x18, "99991231235959Z"},
  };
  for (const auto& c : cases) {
    auto time = datetime_to_time(c.time);
    ASSERT_TRUE(time) << c.text;
    // The expected DER is the tag, a one-byte length and the ASCII text. For example,
    // 700101000000Z is 13 bytes, so it encodes as 17 0d followed by the text.
    const std::string expected = to_hex(Bytes{c.tag, static_cast<std::uint8_t>(c.text.size())}) + hex_of(c.text);
    EXPECT_EQ(to_hex(*time), expected) << c.text;
  }
}

TEST(CertificateTime, YearsOutside1970To9999AreRefused) {
  // The int64 extremes have civil years far outside 1970..9999 and must be caught by the same year
  // check.
  const UtcDateTime cases[] = {
      at(1969, 12, 31, 23, 59, 59),
      at(1950, 6, 1, 0, 0, 0),
      at(10000, 1, 1, 0, 0, 0),
      {std::numeric_limits<std::int64_t>::max(), 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const auto& time : cases) {
    auto encoded = datetime_to_time(time);
    ASSERT_FALSE(encoded) << time.seconds;
    EXPECT_EQ(encoded.error().kind(), Error::Kind::Encoding);
    // The text must start with datetime_to_time's "DateTime: " message, not an error from later
    // encoding.
    EXPECT_EQ(encoded.error().text().rfind("DateTime: ", 0), 0u) << encoded.error().text();
  }
}

TEST(Validity, DaysAreWholeDaysAfterTheSecondReading) {
  // The readings are 1.5 s apart, which shows which reading each bound comes from: notBefore is
  // 300 s before the first, and notAfter is counted from the second. 365 days adds 31,536,000 s.
  const UtcDateTime first = at(2024, 3, 1, 12, 0, 0, 250);
  const UtcDateTime second = at(2024, 3, 1, 12, 0, 1, 750);
  struct Case {
    std::uint32_t days;
    UtcDateTime not_after;
  } cases[] = {
      {0, second},
      {1, at(2024, 3, 2, 12, 0, 1, 750)},
      {365, {second.seconds + 31'536'000, 750}},
  };
  for (const auto& c : cases) {
    auto window = Validity::days_from(first, second, c.days);
    ASSERT_TRUE(window) << c.days;
    EXPECT_EQ(window->not_before, at(2024, 3, 1, 11, 55, 0, 250));
    EXPECT_EQ(window->not_after, c.not_after) << c.days;
  }
}

// Tracing the cases: 2028-02-29 plus 1 year is clamped to the 28th, plus 4 years keeps the 29th,
// and plus 72 years reaches 2100, a common year. 7975 years from 2024 ends in 9999, the last year
// allowed.
TEST(Validity, YearsAreCalendarYears) {
  struct Case {
    UtcDateTime now;
    std::uint32_t years;
    UtcDateTime not_after;
  } cases[] = {
      {at(2028, 2, 29, 10, 0, 0), 1, at(2029, 2, 28, 10, 0, 0)},
      {at(2028, 2, 29, 10, 0, 0), 4, at(2032, 2, 29, 10, 0, 0)},
      {at(2028, 2, 29, 10, 0, 0), 72, at(2100, 2, 28, 10, 0, 0)},
      {at(2024, 12, 31, 23, 59, 59, 123), 1, at(2025, 12, 31, 23, 59, 59, 123)},
      {at(2024, 5, 6, 7, 8, 9, 10), 0, at(2024, 5, 6, 7, 8, 9, 10)},
      {at(2024, 5, 6, 7, 8, 9), 7975, at(9999, 5, 6, 7, 8, 9)},
  };
  for (const auto& c : cases) {
    auto window = Validity::years_from(c.now, c.years);
    ASSERT_TRUE(window) << c.years;
    // For every year count, zero included, the start is the reading less 300 s.
    EXPECT_EQ(window->not_before, (UtcDateTime{c.now.seconds - 300, c.now.nanoseconds}));
    EXPECT_EQ(window->not_after, c.not_after) << c.years;
  }
}

TEST(Validity, WindowsEndingAfter9999AreRefusedNotShortened) {
  const UtcDateTime now = at(2024, 5, 6, 7, 8, 9);
  const UtcDateTime last_day = at(9999, 12, 31, 7, 8, 9);
  // This is the whole number of days from the reading to the same time on 31 December 9999, the
  // largest day count that still fits.
  const auto days_to_last = static_cast<std::uint32_t>((last_day.seconds - now.seconds) / 86'400);
  // Both limits are accepted, so each refusal below lies just past a limit or far beyond it.
  ASSERT_TRUE(Validity::days_from(now, now, days_to_last));
  ASSERT_TRUE(Validity::years_from(now, 7975));

  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    Result<Validity, Error> window;
  } cases[] = {
      {"one day past 9999", Validity::days_from(now, now, days_to_last + 1)},
      {"largest day count", Validity::days_from(now, now, max)},
      {"one year past 9999", Validity::years_from(now, 7976)},
      {"largest year count", Validity::years_from(now, max)},
      {"a sum beyond 64-bit seconds", Validity::days_from(now, {std::numeric_limits<std::int64_t>::max() - 10, 0}, 1)},
      {"clock: largest day count", Validity::days_from_now(max)},
      {"clock: largest year count", Validity::years_from_now(max)},
  };
  // Every refusal, including the 64-bit overflow and the largest uint32 counts, must carry the
  // same "ends after the year 9999" text.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.window) << c.what;
    EXPECT_EQ(c.window.error().kind(), Error::Kind::Encoding) << c.what;
    EXPECT_NE(c.window.error().text().find("ends after the year 9999"), std::string::npos) << c.window.error().text();
  }
}

// Readings taken before and after the calls bracket each bound, so the checks hold however long
// the calls take.
TEST(Validity, ClockWindowsStartFiveMinutesBack) {
  const UtcDateTime before = UtcDateTime::now();
  auto days = Validity::days_from_now(0);
  auto years = Validity::years_from_now(0);
  const UtcDateTime after = UtcDateTime::now();
  ASSERT_TRUE(days);
  ASSERT_TRUE(years);
  // With zero counts, both windows end at a reading taken inside the bracket.
  for (const Validity& window : {*days, *years}) {
    EXPECT_GE(window.not_after, before);
    EXPECT_LE(window.not_after, after);
    // notBefore must lie in the same bracket shifted back 300 s.
    EXPECT_GE(window.not_before, (UtcDateTime{before.seconds - 300, before.nanoseconds}));
    EXPECT_LE(window.not_before, (UtcDateTime{after.seconds - 300, after.nanoseconds}));
  }
  // A year count taken from one reading: exactly 300 s between the bounds.
  EXPECT_EQ(years->not_after.seconds - years->not_before.seconds, 300);
  EXPECT_EQ(years->not_after.nanoseconds, years->not_before.nanoseconds);
}

}  // namespace
}  // namespace grelk::core
