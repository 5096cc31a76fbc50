/*
 * Tests the RFC 3339 writer, the display form and the RFC 3339 reader against tables of instants
 * and texts. Each writer case is checked in three forms, all built from one expected string. The
 * reader tables run under the four rule sets the system uses. A final round trip checks that text
 * written with either zone form reads back under the state file's rules.
 */
#include "core/time/date_time.h"

#include <gtest/gtest.h>

#include <optional>

namespace grelk::core {
namespace {

// Builds an instant from calendar fields with value(), so each test case must name a real instant.
// The time-of-day fields are required here, unlike the helper in the X.509 test.
UtcDateTime at(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
               std::uint32_t nanos = 0) {
  return UtcDateTime::from_civil({year, month, day, h, m, s, nanos}).value();
}

// Fraction width follows the nanoseconds. 500'000'000 is whole milliseconds, giving ".500".
// 120'500'000 is whole microseconds but not whole milliseconds, giving ".120500". 7 needs all nine
// digits. Year 10000 writes five digits and year -1 writes "-0001".
TEST(Rfc3339Text, FractionOnlyAsLongAsNeededAndTheZoneAsAsked) {
  struct Case {
    UtcDateTime time;
    const char* text;
  } cases[] = {
      {at(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05Z"},
      {at(2024, 1, 2, 3, 4, 5, 500'000'000), "2024-01-02T03:04:05.500Z"},
      {at(2024, 1, 2, 3, 4, 5, 120'500'000), "2024-01-02T03:04:05.120500Z"},
      {at(2024, 1, 2, 3, 4, 5, 1'500'000), "2024-01-02T03:04:05.001500Z"},
      {at(2024, 1, 2, 3, 4, 5, 123'000), "2024-01-02T03:04:05.000123Z"},
      {at(2024, 1, 2, 3, 4, 5, 7), "2024-01-02T03:04:05.000000007Z"},
      {at(2024, 1, 2, 3, 4, 5, 999'999'999), "2024-01-02T03:04:05.999999999Z"},
      {UtcDateTime{}, "1970-01-01T00:00:00Z"},
      {UtcDateTime{-1, 0}, "1969-12-31T23:59:59Z"},
      {at(1, 12, 31, 23, 59, 59), "0001-12-31T23:59:59Z"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {at(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z"},
      {at(-1, 12, 31, 23, 0, 0), "-0001-12-31T23:00:00Z"},
  };
  // Every expected text ends in "Z", and the other two forms are derived from it rather than
  // listed.
  for (const Case& c : cases) {
    const std::string text = c.text;
    EXPECT_EQ(rfc3339_text(c.time), text);
    // The same text with the other zone forms, and the display form.
    EXPECT_EQ(rfc3339_text(c.time, "+00:00"), text.substr(0, text.size() - 1) + "+00:00");
    // The display form replaces "Z" with " UTC" and the first 'T' with a space. The date and time
    // digits hold no other 'T'.
    std::string display = text.substr(0, text.size() - 1) + " UTC";
    display[display.find('T')] = ' ';
    EXPECT_EQ(display_text(c.time), display);
  }
}

// The rules each reader of the system uses: the state file, the backup
// manifest and the audit log.
constexpr Rfc3339Rules kStrict{};
// Refuses UTC instants whose year falls outside 0000 to 9999.
constexpr Rfc3339Rules kState{.four_digit_utc_year = true};
constexpr Rfc3339Rules kManifest{.space_separator = true};
// The only set that reads second 60.
constexpr Rfc3339Rules kAudit{.space_separator = true, .leap_second = true};

// `text` read as `time`, or refused with `complaint` when there is none.
void expect_read(const char* text, Rfc3339Rules rules, std::optional<UtcDateTime> time, const char* complaint) {
  // A failed ASSERT returns from this helper only, so the calling loop goes on to the next case.
  auto parsed = parse_rfc3339(text, rules);
  if (time) {
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, *time) << text;
  } else {
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), complaint) << text;
  }
}

// None of these texts uses a space separator, a second 60 or a UTC year outside 0000 to 9999, so
// all four rule sets must give the same result. Offsets are subtracted: 00:30 at -01:30 is 02:00
// UTC, and 23:00 at -01:00 on 31 December crosses into the next year. A tenth fraction digit is
// dropped, not rounded.
TEST(ParseRfc3339, AcceptsAnyOffsetAndRefusesWithTheFirstFault) {
  struct Case {
    const char* text;
    std::optional<UtcDateTime> time;  // else `complaint`
    const char* complaint = "";
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T14:00:00+02:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T00:30:00-01:30", at(2024, 5, 1, 2, 0, 0)},
      {"2024-05-01t12:00:00z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-12-31T23:00:00-01:00", at(2025, 1, 1, 0, 0, 0)},
      {"2024-05-01T12:00:00.25Z", at(2024, 5, 1, 12, 0, 0, 250'000'000)},
      {"2024-05-01T14:00:00.250+02:00", at(2024, 5, 1, 12, 0, 0, 250'000'000)},
      {"2024-04-30T18:00:00.25-06:00", at(2024, 5, 1, 0, 0, 0, 250'000'000)},
      {"2024-05-01T12:00:00.1234567891Z", at(2024, 5, 1, 12, 0, 0, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"", std::nullopt, "premature end of input"},
      {"2024-05-01", std::nullopt, "premature end of input"},
      {"2024-05-01T12:00:00", std::nullopt, "premature end of input"},
      {"2024-05-01T12:00:00.", std::nullopt, "premature end of input"},
      {"2024-05-01T12:00:00+02", std::nullopt, "premature end of input"},
      {"2024-05-01X", std::nullopt, "input contains invalid characters"},
      {"2024-5-01T12:00:00Z", std::nullopt, "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", std::nullopt, "input contains invalid characters"},
      {"2024-05-01T12:00:00+0200", std::nullopt, "input contains invalid characters"},
      {"2024-05-01T12:00:00 Z", std::nullopt, "input contains invalid characters"},
      {"2024-05-01T12:00:00Zjunk", std::nullopt, "trailing input"},
      {"2023-02-29T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-02-30T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-13-01T00:00:00Z", std::nullopt, "input is out of range"},
      {"2024-05-01T24:00:00Z", std::nullopt, "input is out of range"},
      {"2024-05-01T12:00:61Z", std::nullopt, "input is out of range"},
      {"2024-05-01T12:00:00+24:00", std::nullopt, "input is out of range"},
      {"2024-05-01T12:00:00+23:60", std::nullopt, "input is out of range"},
  };
  // Running the full table under every rule set shows that no rule changes anything outside its
  // own feature.
  for (Rfc3339Rules rules : {kStrict, kState, kManifest, kAudit}) {
    for (const Case& c : cases) expect_read(c.text, rules, c.time, c.complaint);
  }
}

// The year rule of kState applies after conversion to UTC. "0000-01-01T00:00:00+01:00" is 23:00 on
// 31 December of year -1 in UTC, so kState refuses it while the others read it. Likewise 23:30 at
// -01:00 on 31 December 9999 is 00:30 of year 10000. Second 60 under kAudit becomes the next
// minute: 23:59:60.5+01:00 is 24:00:00.5 local, that is 23:00:00.5 UTC.
TEST(ParseRfc3339, EachRuleWidensOrNarrowsWhatIsRead) {
  const char* kOutOfRange = "input is out of range";
  struct Case {
    const char* text;
    Rfc3339Rules rules;
    std::optional<UtcDateTime> time;  // else `complaint`
    const char* complaint = "";
  };
  const Case cases[] = {
      {"2024-05-01 12:00:00Z", kStrict, std::nullopt, "input contains invalid characters"},
      {"2024-05-01 12:00:00Z", kState, std::nullopt, "input contains invalid characters"},
      {"2024-05-01 12:00:00Z", kManifest, at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01 12:00:00Z", kAudit, at(2024, 5, 1, 12, 0, 0)},
      {"2024-06-30T23:59:60Z", kStrict, std::nullopt, kOutOfRange},
      {"2024-06-30T23:59:60Z", kManifest, std::nullopt, kOutOfRange},
      {"2024-06-30T23:59:60Z", kAudit, at(2024, 7, 1, 0, 0, 0)},
      {"2024-06-30T23:59:60.5+01:00", kAudit, at(2024, 6, 30, 23, 0, 0, 500'000'000)},
      {"0000-01-01T00:00:00+01:00", kState, std::nullopt, kOutOfRange},
      {"0000-01-01T00:00:00+01:00", kManifest, at(-1, 12, 31, 23, 0, 0)},
      {"0000-01-01T00:00:00+01:00", kAudit, at(-1, 12, 31, 23, 0, 0)},
      {"9999-12-31T23:30:00-01:00", kState, std::nullopt, kOutOfRange},
      {"9999-12-31T23:30:00-01:00", kStrict, at(10000, 1, 1, 0, 30, 0)},
      {"0000-01-01T00:00:00Z", kState, at(0, 1, 1, 0, 0, 0)},
      {"9999-12-31T23:59:59.999999999Z", kState, at(9999, 12, 31, 23, 59, 59, 999'999'999)},
  };
  for (const Case& c : cases) expect_read(c.text, c.rules, c.time, c.complaint);
}

// Years 1 and 9999 stay inside kState's range, so every written text must read back unchanged.
TEST(ParseRfc3339, ReadsBackWhatIsWritten) {
  for (const UtcDateTime time : {at(2024, 1, 2, 3, 4, 5), at(2024, 1, 2, 3, 4, 5, 120'500'000),
                                 at(2024, 1, 2, 3, 4, 5, 7), at(1, 1, 1, 0, 0, 0), at(9999, 12, 31, 23, 59, 59)}) {
    for (const char* zone : {"Z", "+00:00"}) {
      EXPECT_EQ(parse_rfc3339(rfc3339_text(time, zone), kState).value(), time) << rfc3339_text(time, zone);
    }
  }
}

}  // namespace
}  // namespace grelk::core
