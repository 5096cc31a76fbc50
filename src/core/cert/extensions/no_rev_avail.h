#pragma once
// The NULL-valued extensions: noRevAvail (RFC 9608) and OCSP no-check
// (RFC 6960 4.2.2.2.1).

#include <string_view>

#include "core/bytes.h"

namespace grelk::core {

struct NoRevAvail {
  static constexpr std::string_view kOid = "2.5.29.56";
  static constexpr bool kCritical = true;
  static constexpr std::string_view kOcspNoCheckOid = "1.3.6.1.5.5.7.48.1.5";
  static constexpr bool kOcspNoCheckCritical = false;

  static Bytes to_der() { return {0x05, 0x00}; }
};

}  // namespace grelk::core
