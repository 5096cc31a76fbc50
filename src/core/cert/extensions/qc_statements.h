#pragma once
// The qualified-certificate statements extension (RFC 3739 3.2.6).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct QcStatement {
  std::string statement_id;           // dotted OID
  std::optional<Bytes> statement_info;  // ready-made DER, copied unchanged
};

struct QcStatements {
  static constexpr std::string_view kOid = "1.3.6.1.5.5.7.1.3";
  static constexpr bool kCritical = false;

  std::vector<QcStatement> statements;

  // SEQUENCE OF QCStatement. An empty list, or an OID that cannot be
  // encoded, fails with Error::Encoding.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core
