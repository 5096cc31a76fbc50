#pragma once
// A UTC instant with nanoseconds, as the state records keep it. Whole
// seconds are 64-bit, so far dates (a CA valid for centuries) are no problem;
// the state file itself holds years 0000 to 9999 only.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace grelk::shell {

class UtcTime {
 public:
  UtcTime() = default;  // 1970-01-01T00:00:00Z

  // Nanoseconds of a billion or more carry into the seconds.
  static UtcTime from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  static UtcTime from_seconds(std::chrono::sys_seconds seconds) {
    return from_unix(seconds.time_since_epoch().count());
  }
  static UtcTime from_time_point(std::chrono::system_clock::time_point point);
  static UtcTime now();

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  std::chrono::sys_seconds seconds() const { return std::chrono::sys_seconds(std::chrono::seconds(seconds_)); }

  // The state.json form: "2024-05-01T12:00:00Z", with ".500", ".000123" or
  // ".000000007" only when the nanoseconds are not zero.
  std::string rfc3339() const;
  // Any RFC 3339 date-time with an offset, converted to UTC. The error is the
  // complaint shown inside the JSON error ("premature end of input", ...).
  static Result<UtcTime, std::string> parse_rfc3339(std::string_view text);
  // strftime pattern applied to the UTC calendar time ("%Y-%m-%d %H:%M:%S UTC").
  std::string format(const char* pattern) const;

  // Year of the UTC calendar date.
  std::int64_t year() const;

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace grelk::shell
