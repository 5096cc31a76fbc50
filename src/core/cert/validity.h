#pragma once
// Validity windows of certificates and the X.509 Time their bounds are
// written as.

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::core {

// Years after 9999 cannot be written as a certificate time; a window that
// would end later is refused when it is made, never shortened.
inline constexpr std::int64_t kLastCertificateYear = 9999;

// notBefore then notAfter. That notBefore lies strictly before notAfter is
// checked when a certificate is built, not here.
struct Validity {
  UtcDateTime not_before;
  UtcDateTime not_after;

  // From 300 seconds before the call to `days` whole days of 86,400 seconds
  // after it. Fails with Error::Encoding when the end passes the year 9999.
  static Result<Validity, Error> days_from_now(std::uint32_t days);
  // From 300 seconds before the call to the same time of day `years`
  // calendar years later (29 February becomes 28 February in a common year).
  // Fails with Error::Encoding when the end passes the year 9999.
  static Result<Validity, Error> years_from_now(std::uint32_t years);

  // The same windows from given clock readings. days_from_now reads the
  // clock twice: the start comes from the first reading, the end from the second.
  static Result<Validity, Error> days_from(const UtcDateTime& first_reading, const UtcDateTime& second_reading,
                                           std::uint32_t days);
  static Result<Validity, Error> years_from(const UtcDateTime& now, std::uint32_t years);

  bool operator==(const Validity&) const = default;
};

// The DER X.509 Time (x509_time) of a certificate's validity bound. Years
// outside 1970..9999 fail with Error::Encoding "DateTime: ...".
Result<Bytes, Error> datetime_to_time(const UtcDateTime& time);

}  // namespace grelk::core
