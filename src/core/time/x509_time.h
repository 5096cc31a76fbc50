#pragma once
// The X.509 Time that certificates and CRLs carry (RFC 5280 4.1.2.5 and
// 5.1.2.4): whole seconds in UTC, UTCTime through 2049 and GeneralizedTime
// from 2050 on.

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::core {

// A Time's tag and characters, held without an allocation: a CRL writes one
// for each of its entries.
struct X509Time {
  std::uint8_t tag = 0;
  char text[15] = {};
  std::uint8_t size = 0;

  // The characters: the content octets of the DER value.
  ByteView content() const { return {reinterpret_cast<const std::uint8_t*>(text), size}; }
  // Tag, length and characters.
  Bytes der() const;
};

// UTCTime YYMMDDHHMMSSZ for the years 1950 to 2049, GeneralizedTime
// YYYYMMDDHHMMSSZ from 2050 on, and before 1950, which two year digits
// cannot hold. The fraction of a second is cut, never rounded. A year outside
// 0 to 9999 fails with Error::Encoding "DateTime: ...".
Result<X509Time, Error> x509_time(const UtcDateTime& time);

// A GeneralizedTime whatever the year, for the fields that allow no other
// form (a CRL entry's invalidityDate). Fails as x509_time does.
Result<X509Time, Error> generalized_time(const UtcDateTime& time);

}  // namespace grelk::core
