#pragma once
// The S/MIME capabilities extension (RFC 4262).

#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace grelk::core {

struct SmimeCapabilities {
  static constexpr std::string_view kOid = "1.2.840.113549.1.9.15";
  static constexpr bool kCritical = false;

  // Each the content of one SMIMECapability SEQUENCE: the capability OID in
  // full DER, optionally followed by the DER of its parameters.
  std::vector<Bytes> capabilities;

  // SEQUENCE OF SMIMECapability; an empty list gives 30 00.
  Bytes to_der() const;
};

}  // namespace grelk::core
