/*
 * Builds certificate validity windows from clock readings and writes their bounds as X.509 Time.
 * Every window starts 300 seconds before its start reading. The end is reached either by adding
 * whole days as seconds or by adding calendar years to the civil date. An end past the year 9999,
 * or a seconds sum that leaves 64 bits, is refused, never clamped. datetime_to_time checks the
 * year range before x509_time sees the instant.
 */
#include "core/cert/validity.h"

#include <optional>
#include <string>

#include "core/time/date_time.h"
#include "core/time/x509_time.h"

namespace grelk::core {

namespace {

// For example, a reading of 12:00:00 gives a notBefore of 11:55:00.
constexpr std::int64_t kBackdateSeconds = 300;

Error ends_too_late(std::uint32_t count, const char* unit) {
  return Error::encoding("Validity: a window of " + std::to_string(count) + " " + unit + " ends after the year " +
                         std::to_string(kLastCertificateYear));
}

// Shifts an instant by whole seconds; nothing when the sum leaves 64 bits.
std::optional<UtcDateTime> shifted(const UtcDateTime& time, std::int64_t seconds) {
  // Only the whole seconds move; nanoseconds carry over unchanged.
  UtcDateTime out{0, time.nanoseconds};
  // For example, INT64_MAX - 10 plus one day overflows and yields nothing.
  if (__builtin_add_overflow(time.seconds, seconds, &out.seconds)) return std::nullopt;
  return out;
}

Result<UtcDateTime, Error> backdated(const UtcDateTime& now) {
  auto start = shifted(now, -kBackdateSeconds);
  if (!start) return unexpected(Error::encoding("Validity: start before the range of time"));
  return *start;
}

}  // namespace

Result<Validity, Error> Validity::days_from(const UtcDateTime& first_reading, const UtcDateTime& second_reading,
                                           std::uint32_t days) {
  // At most 2^32 days of 86,400 s fit in 64 bits; the sum may not.
  const auto end = shifted(second_reading, static_cast<std::int64_t>(days) * kSecondsPerDay);
  // An overflowed sum gets the same "ends after the year" error as an end that passes 9999.
  if (!end || end->civil().year > kLastCertificateYear) return unexpected(ends_too_late(days, "days"));
  // The bounds come from two readings, so they can lie a little more than 300 s plus the day count
  // apart.
  return Validity{GRELK_TRY(backdated(first_reading)), *end};
}

Result<Validity, Error> Validity::years_from(const UtcDateTime& now, std::uint32_t years) {
  const UtcDateTime start = GRELK_TRY(backdated(now));
  // With zero years the window ends at the reading itself, and the civil round trip is skipped.
  if (years == 0) return Validity{start, now};
  CivilDateTime end = now.civil();
  end.year += years;  // a civil year of 64-bit seconds is below 2^39: no overflow
  if (end.year > kLastCertificateYear) return unexpected(ends_too_late(years, "years"));
  // Whole years keep the month; only 29 February can be missing.
  if (end.day > days_in_month(end.year, end.month)) end.day = days_in_month(end.year, end.month);
  return Validity{start, GRELK_TRY(UtcDateTime::from_civil(end))};
}

Result<Validity, Error> Validity::days_from_now(std::uint32_t days) {
  const UtcDateTime first = UtcDateTime::now();
  const UtcDateTime second = UtcDateTime::now();
  return days_from(first, second, days);
}

Result<Validity, Error> Validity::years_from_now(std::uint32_t years) { return years_from(UtcDateTime::now(), years); }

Result<Bytes, Error> datetime_to_time(const UtcDateTime& time) {
  const std::int64_t year = time.civil().year;
  // This check runs first, so the year 10000 or the extreme 64-bit instants fail with a
  // "DateTime:" message before any encoding is tried.
  if (year < 1970 || year > kLastCertificateYear) {
    return unexpected(Error::encoding("DateTime: year " + std::to_string(year) + " outside 1970 to " +
                                      std::to_string(kLastCertificateYear)));
  }
  return GRELK_TRY(x509_time(time)).der();
}

}  // namespace grelk::core
