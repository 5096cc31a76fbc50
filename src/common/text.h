#pragma once
// Text forms shared by the backup files: UTF-8 with replacement of invalid
// bytes, and RFC 3339 UTC times. (UTF-8 validity itself: core's
// audit_text::is_valid_utf8.)

#include <optional>
#include <string>
#include <string_view>

#include "core/cert/date_time.h"

namespace grelk::common {

using UtcTime = core::UtcDateTime;

// Each maximal invalid sequence becomes one U+FFFD, as path names are shown.
std::string to_utf8_lossy(std::string_view bytes);

// "2026-12-10T07:15:00Z"; a fraction only when the nanoseconds are not zero,
// with 3, 6 or 9 digits, the fewest that show the value exactly. Years
// outside 0000..9999 are written with as many digits as they need.
std::string format_rfc3339(UtcTime time);

// An RFC 3339 date-time with any offset ("Z", "+02:00"), converted to UTC.
// On failure `error` holds the reason.
std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string* error = nullptr);

}  // namespace grelk::common
