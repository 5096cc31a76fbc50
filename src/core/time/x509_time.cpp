/*
 * Encodes a UTC instant as an X.509 Time. time_of picks UTCTime or GeneralizedTime and writes the
 * digits into the fixed buffer of X509Time. The two public functions differ only in whether the
 * two-digit form may be chosen. der() wraps the characters in a tag and length.
 */
#include "core/time/x509_time.h"

#include <string>

#include "core/der/writer.h"

namespace grelk::core {
namespace {

// Two decimal digits; snprintf costs more than the rest of a CRL entry.
char* two_digits(char* out, unsigned value) {
  // The value must be at most 99. year / 100 is, because the range check caps the year at 9999.
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

Result<X509Time, Error> time_of(const UtcDateTime& time, bool always_generalized) {
  const CivilDateTime c = time.civil();
  // Checked before the cast to unsigned below, which would otherwise wrap a negative year.
  if (c.year < 0 || c.year > 9999) {
    return unexpected(Error::encoding("DateTime: year " + std::to_string(c.year) + " outside 0 to 9999"));
  }
  X509Time out;
  const auto year = static_cast<unsigned>(c.year);
  char* cursor = out.text;
  // Two-digit years mean 1950 to 2049 (RFC 5280 4.1.2.5.1).
  if (!always_generalized && year >= 1950 && year < 2050) {
    out.tag = der::tag::kUtcTime;
  } else {
    out.tag = der::tag::kGeneralizedTime;
    cursor = two_digits(cursor, year / 100);
  }
  cursor = two_digits(cursor, year % 100);
  // The nanoseconds are never read, so the fraction is cut.
  for (unsigned field : {c.month, c.day, c.hour, c.minute, c.second}) cursor = two_digits(cursor, field);
  *cursor++ = 'Z';
  // 13 characters for UTCTime and 15 for GeneralizedTime. Both fit text[15] and the byte-wide
  // size.
  out.size = static_cast<std::uint8_t>(cursor - out.text);
  return out;
}

}  // namespace

Bytes X509Time::der() const { return der::tlv(tag, content()); }

Result<X509Time, Error> x509_time(const UtcDateTime& time) { return time_of(time, false); }

Result<X509Time, Error> generalized_time(const UtcDateTime& time) { return time_of(time, true); }

}  // namespace grelk::core
