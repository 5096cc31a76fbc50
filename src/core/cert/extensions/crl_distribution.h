#pragma once
// The cRLDistributionPoints extension (RFC 5280 4.2.1.13) and freshestCRL
// (4.2.1.15), which has the same form.

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct CrlDistributionPoints {
  static constexpr std::string_view kOid = "2.5.29.31";
  static constexpr std::string_view kFreshestCrlOid = "2.5.29.46";
  static constexpr bool kCritical = false;

  // One distribution point per URL, in order.
  std::vector<std::string> urls;

  static CrlDistributionPoints with_url(std::string url) { return {{std::move(url)}}; }

  // Each point is distributionPoint [0] { fullName [0] { URI [6] } }, with no
  // reasons and no cRLIssuer. A URL that is not ASCII or holds a zero byte
  // fails with Error::InvalidCertificate.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core
