#pragma once
// The extKeyUsage extension (RFC 5280 4.2.1.12).

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct ExtendedKeyUsage {
  static constexpr std::string_view kOid = "2.5.29.37";
  static constexpr bool kCritical = false;

  static constexpr std::string_view kServerAuth = "1.3.6.1.5.5.7.3.1";
  static constexpr std::string_view kClientAuth = "1.3.6.1.5.5.7.3.2";
  static constexpr std::string_view kTimeStamping = "1.3.6.1.5.5.7.3.8";

  // Key-purpose OIDs, dotted, in the order they are written.
  std::vector<std::string> purposes;

  static ExtendedKeyUsage tls_client() { return {{std::string(kClientAuth)}}; }
  static ExtendedKeyUsage tls_server() { return {{std::string(kServerAuth)}}; }
  static ExtendedKeyUsage time_stamping() { return {{std::string(kTimeStamping)}}; }

  // SEQUENCE of the purpose OIDs. An OID that cannot be encoded fails with
  // Error::Der.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core
