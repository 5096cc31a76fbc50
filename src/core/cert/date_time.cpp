/*
 * Converts between UTC instants, held as seconds since 1970-01-01 plus nanoseconds, and calendar
 * fields, reads the system clock and formats instants for messages. from_civil checks every field,
 * turns the date into a day count with days_from_civil and adds the time of day. civil() splits
 * the seconds into a day count and a second of the day, then maps the days back with
 * civil_from_days. Both paths round negative values toward the earlier day through floor_div, so
 * instants before 1970 land on the right date and time.
 */
#include "core/cert/date_time.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace grelk::core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMaxAbsYear = 1'000'000'000;

// Division that rounds toward negative infinity, where C++ `/` truncates toward zero; for example
// floor_div(-1, 400) gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms,
// valid for the whole range of years we allow).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts March as the first month, so the leap day falls at the end of the year: January and
  // February belong to the year before. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, mp
  // 10, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 from 1970-01-01 to the 0000-03-01 epoch used by the era arithmetic; 146097 is the
  // number of days in one 400-year era.
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Moves January and February back into the year that follows their March-based year, undoing the
  // shift in days_from_civil.
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1..12, because it indexes kDays; from_civil checks the month before calling this,
// and `||` stops the evaluation early.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

UtcDateTime UtcDateTime::now() {
  namespace chrono = std::chrono;
  // Only the reading is in the clock's native unit; it is split at once.
  const auto since_epoch = chrono::system_clock::now().time_since_epoch();
  // floor, not a cast, so a clock reading before the epoch still leaves a nanosecond part in
  // 0..999,999,999.
  const auto whole = chrono::floor<chrono::seconds>(since_epoch);
  return {static_cast<std::int64_t>(whole.count()),
          static_cast<std::uint32_t>(chrono::duration_cast<chrono::nanoseconds>(since_epoch - whole).count())};
}

Result<UtcDateTime, Error> UtcDateTime::from_civil(const CivilDateTime& c) {
  // Each field is checked against its range, and the day against the real length of that month in
  // that year. The year bound keeps days * 86400 well inside 64 bits.
  if (c.year > kMaxAbsYear || c.year < -kMaxAbsYear || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > days_in_month(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 59 ||
      c.nanosecond > 999'999'999) {
    return unexpected(Error::encoding("DateTime: no such date and time (year " + std::to_string(c.year) +
                                      ", month " + std::to_string(c.month) + ", day " + std::to_string(c.day) +
                                      ", " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                                      std::to_string(c.second) + ")"));
  }
  const std::int64_t days = days_from_civil(c.year, c.month, c.day);
  return UtcDateTime{days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second, c.nanosecond};
}

CivilDateTime UtcDateTime::civil() const {
  // For seconds = -1: days is -1 and of_day is -1 + 86400 = 86399, which gives 1969-12-31
  // 23:59:59.
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // From the remainder, not seconds - days * 86400, which overflows at the
  // lowest instants.
  std::int64_t of_day = seconds % kSecondsPerDay;
  if (of_day < 0) of_day += kSecondsPerDay;
  CivilDateTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(of_day / 3600);
  c.minute = static_cast<unsigned>(of_day / 60 % 60);
  c.second = static_cast<unsigned>(of_day % 60);
  c.nanosecond = nanoseconds;
  return c;
}

std::string display_text(const UtcDateTime& time) {
  const CivilDateTime c = time.civil();
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  std::string out = text;
  const std::uint32_t ns = c.nanosecond;
  // Uses the shortest of 3, 6 or 9 digits that shows the fraction exactly. 500,000,000 ns prints
  // ".500", 1,500,000 prints ".001500" and 1,500 prints ".000001500".
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      std::snprintf(text, sizeof text, ".%03u", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      std::snprintf(text, sizeof text, ".%06u", ns / 1'000);
    } else {
      std::snprintf(text, sizeof text, ".%09u", ns);
    }
    out += text;
  }
  return out + " UTC";
}

}  // namespace grelk::core
