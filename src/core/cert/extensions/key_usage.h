#pragma once
// The keyUsage extension (RFC 5280 4.2.1.3).

#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace grelk::core {

struct KeyUsage {
  static constexpr std::string_view kOid = "2.5.29.15";
  static constexpr bool kCritical = true;

  // Bit i of the set is RFC 5280 KeyUsage bit i.
  static constexpr std::uint16_t kDigitalSignature = 0x0001;
  static constexpr std::uint16_t kNonRepudiation = 0x0002;
  static constexpr std::uint16_t kKeyEncipherment = 0x0004;
  static constexpr std::uint16_t kDataEncipherment = 0x0008;
  static constexpr std::uint16_t kKeyAgreement = 0x0010;
  static constexpr std::uint16_t kKeyCertSign = 0x0020;
  static constexpr std::uint16_t kCrlSign = 0x0040;
  static constexpr std::uint16_t kEncipherOnly = 0x0080;
  static constexpr std::uint16_t kDecipherOnly = 0x0100;

  std::uint16_t bits = 0;

  // The BIT STRING: one content byte while no bit above 7 is set, else two;
  // trailing zero bits are not counted (DER named-bit-list rule).
  Bytes to_der() const;
};

}  // namespace grelk::core
