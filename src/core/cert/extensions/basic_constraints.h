#pragma once
// The basicConstraints extension (RFC 5280 4.2.1.9).

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace grelk::core {

struct BasicConstraints {
  static constexpr std::string_view kOid = "2.5.29.19";

  bool ca = false;
  std::optional<std::uint8_t> path_length;

  // Critical exactly when the CA flag is set.
  bool critical() const { return ca; }

  // SEQUENCE { cA TRUE when set, pathLenConstraint when set }. The path
  // length is written whenever it is set, also without the CA flag.
  Bytes to_der() const;
};

}  // namespace grelk::core
