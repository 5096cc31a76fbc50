#pragma once
// UTC instants held as whole seconds since 1970-01-01T00:00:00Z plus
// nanoseconds. A nanosecond count in 64 bits ends in 2262, which is well
// inside the lifetime of a long CA certificate; seconds reach far enough.

#include <compare>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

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

}  // namespace grelk::core
