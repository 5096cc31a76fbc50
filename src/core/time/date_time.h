#pragma once
// UTC instants held as whole seconds since 1970-01-01T00:00:00Z plus
// nanoseconds. A nanosecond count in 64 bits ends in 2262, which is well
// inside the lifetime of a long CA certificate; seconds reach far enough.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// A day as every time of the system counts it: without leap seconds.
inline constexpr std::int64_t kSecondsPerDay = 86'400;

// Calendar fields of a UTC instant (proleptic Gregorian calendar).
struct CivilDateTime {
  std::int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59; leap seconds are not represented
  std::uint32_t nanosecond = 0;

  bool operator==(const CivilDateTime&) const = default;
};

struct UtcDateTime {
  std::int64_t seconds = 0;        // since the epoch; negative before 1970
  std::uint32_t nanoseconds = 0;   // 0..999,999,999

  static UtcDateTime now();
  // Fails with Error::Encoding "DateTime: ..." for fields that name no
  // instant (month 13, 30 February, ...) or a year beyond +-1,000,000,000.
  static Result<UtcDateTime, Error> from_civil(const CivilDateTime& civil);
  CivilDateTime civil() const;

  auto operator<=>(const UtcDateTime&) const = default;
};

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);

// The display form of an instant in messages: "2030-01-01 00:00:00 UTC",
// with 3, 6 or 9 fraction digits only when the instant has a fraction.
std::string display_text(const UtcDateTime& time);

// RFC 3339 in UTC: "2030-01-01T00:00:00" then `zone` ("Z", or "+00:00" where
// a format asks for it). A fraction only when the nanoseconds are not zero:
// 3 digits for whole milliseconds, 6 for whole microseconds, else 9. Years
// have at least four digits, and a "-" before them below year 0.
// `separator` stands between the date and the time.
std::string rfc3339_text(const UtcDateTime& time, std::string_view zone = "Z", char separator = 'T');

// The same text up to its zone, held without an allocation: a writer of a
// large file puts several instants in every record.
struct Rfc3339Digits {
  char text[64];  // a sign, up to twenty year digits, "-MM-DDTHH:MM:SS", a nine-digit fraction
  std::size_t size = 0;
  std::string_view view() const { return {text, size}; }
};
Rfc3339Digits rfc3339_digits(const UtcDateTime& time, char separator = 'T');

// What a reader of RFC 3339 date-times allows beyond the strict form, where
// "T", "Z" may be lower case, the fraction has any number of digits (past
// nine they are dropped) and any offset up to 23:59 is converted to UTC.
struct Rfc3339Rules {
  bool space_separator = false;     // "2030-01-01 00:00:00Z"
  bool leap_second = false;         // second 60, read as the first instant of the next minute
  bool four_digit_utc_year = false;  // refuses a UTC instant outside the years 0000 to 9999
};

// The instant of an RFC 3339 date-time with an offset. The error is the
// complaint: "premature end of input", "input contains invalid characters"
// (both about the first character that does not fit), "input is out of
// range" or "trailing input".
Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text, Rfc3339Rules rules = {});

}  // namespace grelk::core
