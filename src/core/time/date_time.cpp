/*
 * Converts between a UtcDateTime (seconds since 1970-01-01 plus nanoseconds) and a civil date and
 * time, writes RFC 3339 text, and parses it back. from_civil checks the fields and counts days;
 * civil reverses this from a floored day count, so instants before 1970 land on the right day.
 * parse_rfc3339 scans the text, applies the zone offset and an optional leap second, and relies on
 * from_civil for its range checks.
 */
#include "core/time/date_time.h"

#include <chrono>
#include <string>

namespace grelk::core {

namespace {

// The bound on the absolute year that from_civil accepts; with it, day and second counts stay far
// inside int64 (about 3.2e16 seconds at most).
constexpr std::int64_t kMaxAbsYear = 1'000'000'000;

// Rounds toward negative infinity, where C++ division truncates toward zero: floor_div(-1, 400) is
// -1, while -1 / 400 is 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date, and back (H. Hinnant's algorithms,
// valid for the whole range of years we allow).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moves to a year that starts in March, so the leap day falls at the year's end: January 2000
  // becomes month index 10 of year 1999.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // (153 * mp + 2) / 5 gives the days before month index mp in the March-based year, for example 0
  // for March and 306 for January.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count that 1970-01-01 reaches before this subtraction (era 4, yoe 369, doy 306),
  // so that date maps to day 0.
  return era * 146'097 + doe - 719'468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

UtcDateTime UtcDateTime::now() {
  namespace chrono = std::chrono;
  // Only the reading is in the clock's native unit; it is split at once.
  const auto since_epoch = chrono::system_clock::now().time_since_epoch();
  // Floor, not truncation, so an instant before 1970 still gets a nanosecond remainder of zero or
  // more.
  const auto whole = chrono::floor<chrono::seconds>(since_epoch);
  return {static_cast<std::int64_t>(whole.count()),
          static_cast<std::uint32_t>(chrono::duration_cast<chrono::nanoseconds>(since_epoch - whole).count())};
}

Result<UtcDateTime, Error> UtcDateTime::from_civil(const CivilDateTime& c) {
  // The month tests come before days_in_month in this condition, so short-circuit evaluation never
  // indexes its table with a month outside 1..12. Second 60 fails here, which is why the parser
  // maps a leap second to 59 first.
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
  // Floored, so seconds -1 gives day -1 (1969-12-31), and the correction below turns of_day into
  // 86399 (23:59:59).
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

std::string display_text(const UtcDateTime& time) { return rfc3339_text(time, " UTC", ' '); }

Rfc3339Digits rfc3339_digits(const UtcDateTime& time, char separator) {
  const CivilDateTime c = time.civil();
  // Written digit by digit: a large state writes three times per record.
  Rfc3339Digits out;
  char* end = out.text;
  // Fills count places from right to left, padding with zeros on the left: month 7 with count 2
  // gives "07".
  auto digits = [&end](std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      end[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    end += count;
  };
  if (c.year < 0) *end++ = '-';
  const std::uint64_t year = static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year);
  // A year is at least four digits, with one more for each further power of ten: 12345 gives five.
  // The sign is written apart from the magnitude.
  int year_digits = 4;
  for (std::uint64_t rest = year / 10'000; rest != 0; rest /= 10) ++year_digits;
  digits(year, year_digits);
  *end++ = '-';
  digits(c.month, 2);
  *end++ = '-';
  digits(c.day, 2);
  *end++ = separator;
  digits(c.hour, 2);
  *end++ = ':';
  digits(c.minute, 2);
  *end++ = ':';
  digits(c.second, 2);
  const std::uint32_t ns = c.nanosecond;
  // A zero fraction is left out; otherwise the fraction uses the shortest of 3, 6 or 9 digits that
  // is exact: 500000000 ns gives .500, and 1500 ns gives .000001500.
  if (ns != 0) {
    *end++ = '.';
    if (ns % 1'000'000 == 0) {
      digits(ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      digits(ns / 1'000, 6);
    } else {
      digits(ns, 9);
    }
  }
  out.size = static_cast<std::size_t>(end - out.text);
  return out;
}

std::string rfc3339_text(const UtcDateTime& time, std::string_view zone, char separator) {
  const Rfc3339Digits digits = rfc3339_digits(time, separator);
  std::string out;
  out.reserve(digits.size + zone.size());
  out.append(digits.view());
  out.append(zone);
  return out;
}

namespace {

constexpr const char* kPremature = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";

// Reads the text left to right; each step names the complaint about the
// first character that does not fit, or nullptr.
class Rfc3339Scanner {
 public:
  explicit Rfc3339Scanner(std::string_view text) : text_(text) {}

  const char* digits(int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return kPremature;
      if (!at_digit()) return kInvalid;
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    return nullptr;
  }

  const char* literal(std::string_view accepted) {
    if (at_end()) return kPremature;
    // accepted is a set of alternatives, one character of which must match: "Tt " accepts T, t or
    // a space.
    if (accepted.find(text_[pos_]) == std::string_view::npos) return kInvalid;
    ++pos_;
    return nullptr;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  bool at_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  char peek() const { return text_[pos_]; }
  char take() { return text_[pos_++]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

#define GRELK_RFC3339_STEP(expr)                   \
  do {                                             \
    if (const char* complaint_ = (expr))           \
      return unexpected(std::string(complaint_));  \
  } while (0)

}  // namespace

Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text, Rfc3339Rules rules) {
  Rfc3339Scanner s(text);
  unsigned year, month, day, hour, minute, second;
  // Exactly four digits, so the parsed year is 0 to 9999 before the offset is applied.
  GRELK_RFC3339_STEP(s.digits(4, year));
  GRELK_RFC3339_STEP(s.literal("-"));
  GRELK_RFC3339_STEP(s.digits(2, month));
  GRELK_RFC3339_STEP(s.literal("-"));
  GRELK_RFC3339_STEP(s.digits(2, day));
  GRELK_RFC3339_STEP(s.literal(rules.space_separator ? "Tt " : "Tt"));
  GRELK_RFC3339_STEP(s.digits(2, hour));
  GRELK_RFC3339_STEP(s.literal(":"));
  GRELK_RFC3339_STEP(s.digits(2, minute));
  GRELK_RFC3339_STEP(s.literal(":"));
  GRELK_RFC3339_STEP(s.digits(2, second));

  std::uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.take();
    int count = 0;
    // Digits past the ninth are read but dropped, which truncates rather than rounds: .1234567891
    // gives 123456789 ns.
    for (; s.at_digit(); ++count) {
      const auto digit = static_cast<std::uint32_t>(s.take() - '0');
      if (count < 9) nanos = nanos * 10 + digit;
    }
    if (count == 0) return unexpected(std::string(s.at_end() ? kPremature : kInvalid));
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (s.at_end()) return unexpected(std::string(kPremature));
  const char zone = s.take();
  if (zone == '+' || zone == '-') {
    unsigned offset_hours, offset_minutes;
    GRELK_RFC3339_STEP(s.digits(2, offset_hours));
    GRELK_RFC3339_STEP(s.literal(":"));
    GRELK_RFC3339_STEP(s.digits(2, offset_minutes));
    // Offsets up to 23:59 on either side are accepted. The offset is subtracted below, since UTC
    // is local time minus the offset: 10:00+02:00 becomes 08:00Z.
    if (offset_hours > 23 || offset_minutes > 59) return unexpected(std::string(kOutOfRange));
    offset_seconds = static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    if (zone == '-') offset_seconds = -offset_seconds;
  } else if (zone != 'Z' && zone != 'z') {
    return unexpected(std::string(kInvalid));
  }
  if (!s.at_end()) return unexpected(std::string("trailing input"));

  // When leap seconds are allowed, second 60 is built as 59 and one second is added after, so
  // 23:59:60 becomes the first second of the next day. Without that rule, 60 fails in from_civil.
  const bool leap = rules.leap_second && second == 60;
  auto local = UtcDateTime::from_civil({year, month, day, hour, minute, leap ? 59 : second, nanos});
  if (!local) return unexpected(std::string(kOutOfRange));
  const UtcDateTime utc{local->seconds + (leap ? 1 : 0) - offset_seconds, nanos};
  // The check applies to the UTC year after the offset: 0000-01-01T00:30:00+01:00 falls in year -1
  // and is rejected.
  if (rules.four_digit_utc_year) {
    const std::int64_t utc_year = utc.civil().year;
    if (utc_year < 0 || utc_year > 9999) return unexpected(std::string(kOutOfRange));
  }
  return utc;
}

#undef GRELK_RFC3339_STEP

}  // namespace grelk::core
