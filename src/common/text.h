#pragma once
// Text forms shared by the backup files: UTF-8 with replacement of invalid
// bytes, and the UTC time they hold. (UTF-8 validity itself: utf8::is_valid;
// RFC 3339 times: core's rfc3339_text and parse_rfc3339.)

#include <string>
#include <string_view>

#include "core/time/date_time.h"

namespace grelk::common {

using UtcTime = core::UtcDateTime;

// Each maximal invalid sequence becomes one U+FFFD, as path names are shown.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace grelk::common
