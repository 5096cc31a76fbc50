#include "shell/state/rfc3339.h"

#include <cstdint>

namespace grelk::shell {

bool has_rfc3339_form(const core::UtcDateTime& time) {
  // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  constexpr std::int64_t kFirst = -62'167'219'200;
  constexpr std::int64_t kEnd = 253'402'300'800;
  return time.seconds >= kFirst && time.seconds < kEnd;
}

Result<std::string, std::string> to_rfc3339(const core::UtcDateTime& time) {
  if (!has_rfc3339_form(time)) {
    return unexpected("date-time outside the years 0000 to 9999: year " + std::to_string(time.civil().year));
  }
  return core::rfc3339_text(time);
}

Result<core::UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
  return core::parse_rfc3339(text, {.four_digit_utc_year = true});
}

}  // namespace grelk::shell
