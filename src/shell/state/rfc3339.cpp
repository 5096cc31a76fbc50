#include "shell/state/rfc3339.h"

#include <cstdint>

namespace grelk::shell {
namespace {

constexpr const char* kPremature = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits; nullptr on success, else the complaint.
  const char* digits(int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) return kPremature;
      const char c = text_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return nullptr;
  }

  const char* literal(std::string_view accepted) {
    if (pos_ >= text_.size()) return kPremature;
    if (accepted.find(text_[pos_]) == std::string_view::npos) return kInvalid;
    ++pos_;
    return nullptr;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

#define RFC3339_STEP(expr)                      \
  do {                                          \
    if (const char* complaint_ = (expr))        \
      return unexpected(std::string(complaint_)); \
  } while (0)

}  // namespace

Result<std::string, std::string> to_rfc3339(const core::UtcDateTime& time) {
  const core::CivilDateTime c = time.civil();
  if (c.year < 0 || c.year > 9999) {
    return unexpected("date-time outside the years 0000 to 9999: year " + std::to_string(c.year));
  }
  // Written digit by digit: every record of a large state has three times.
  char buffer[32];
  std::size_t n = 0;
  auto digits = [&](std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      buffer[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    n += static_cast<std::size_t>(count);
  };
  auto literal = [&](char ch) { buffer[n++] = ch; };
  digits(static_cast<std::uint64_t>(c.year), 4);
  literal('-');
  digits(c.month, 2);
  literal('-');
  digits(c.day, 2);
  literal('T');
  digits(c.hour, 2);
  literal(':');
  digits(c.minute, 2);
  literal(':');
  digits(c.second, 2);
  const std::uint32_t ns = time.nanoseconds;
  if (ns != 0) {
    literal('.');
    if (ns % 1'000'000 == 0) {
      digits(ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      digits(ns / 1'000, 6);
    } else {
      digits(ns, 9);
    }
  }
  literal('Z');
  return std::string(buffer, n);
}

Result<core::UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  unsigned year, month, day, hour, minute, second;
  RFC3339_STEP(s.digits(4, year));
  RFC3339_STEP(s.literal("-"));
  RFC3339_STEP(s.digits(2, month));
  RFC3339_STEP(s.literal("-"));
  RFC3339_STEP(s.digits(2, day));
  RFC3339_STEP(s.literal("Tt"));
  RFC3339_STEP(s.digits(2, hour));
  RFC3339_STEP(s.literal(":"));
  RFC3339_STEP(s.digits(2, minute));
  RFC3339_STEP(s.literal(":"));
  RFC3339_STEP(s.digits(2, second));

  std::uint32_t nanos = 0;
  if (!s.at_end() && s.peek() == '.') {
    s.skip();
    int count = 0;
    while (!s.at_end() && s.peek() >= '0' && s.peek() <= '9') {
      // Digits beyond nanoseconds are read and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.skip();
    }
    if (count == 0) return unexpected(std::string(s.at_end() ? kPremature : kInvalid));
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (s.at_end()) return unexpected(std::string(kPremature));
  const char sign = s.peek();
  if (sign == 'Z' || sign == 'z') {
    s.skip();
  } else if (sign == '+' || sign == '-') {
    s.skip();
    unsigned offset_hours, offset_minutes;
    RFC3339_STEP(s.digits(2, offset_hours));
    RFC3339_STEP(s.literal(":"));
    RFC3339_STEP(s.digits(2, offset_minutes));
    if (offset_hours > 23 || offset_minutes > 59) return unexpected(std::string(kOutOfRange));
    offset_seconds = static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    if (sign == '-') offset_seconds = -offset_seconds;
  } else {
    return unexpected(std::string(kInvalid));
  }
  if (!s.at_end()) return unexpected(std::string("trailing input"));

  core::CivilDateTime civil;
  civil.year = year;
  civil.month = month;
  civil.day = day;
  civil.hour = hour;
  civil.minute = minute;
  civil.second = second;
  civil.nanosecond = nanos;
  auto local = core::UtcDateTime::from_civil(civil);
  if (!local) return unexpected(std::string(kOutOfRange));
  core::UtcDateTime utc{local->seconds - offset_seconds, nanos};
  const std::int64_t utc_year = utc.civil().year;
  if (utc_year < 0 || utc_year > 9999) return unexpected(std::string(kOutOfRange));
  return utc;
}

}  // namespace grelk::shell
