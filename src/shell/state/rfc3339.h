#pragma once
// The date-time text of state.json (RFC 3339).

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::shell {

// "2024-05-01T12:00:00Z": the fraction only when the nanoseconds are not
// zero, as ".500" (whole milliseconds), ".000123" (whole microseconds) or
// ".000000007". Only years 0000 to 9999 have this form: others fail.
Result<std::string, std::string> to_rfc3339(const core::UtcDateTime& time);

// Whether the instant has that form (its year is within 0000 to 9999); its
// text is then "Z" after core::rfc3339_digits.
bool has_rfc3339_form(const core::UtcDateTime& time);

// Any RFC 3339 date-time with an offset ("Z" or "+02:00"), converted to UTC
// (core::parse_rfc3339), whose UTC year is within 0000 to 9999. The error is
// the parser's complaint ("premature end of input", ...).
Result<core::UtcDateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace grelk::shell
