#pragma once
// The TLS feature extension (RFC 7633), e.g. status_request (5) for
// OCSP must-staple.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace grelk::core {

struct TlsFeature {
  static constexpr std::string_view kOid = "1.3.6.1.5.5.7.1.24";
  static constexpr bool kCritical = false;
  static constexpr std::uint16_t kStatusRequest = 5;

  std::vector<std::uint16_t> features;  // TLS extension numbers

  // SEQUENCE OF INTEGER, each the smallest non-negative encoding.
  Bytes to_der() const;
};

}  // namespace grelk::core
