#pragma once
// The CMS content constraints extension (RFC 6010), without attribute
// constraints.

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct ContentTypeConstraint {
  std::string content_type;  // dotted OID
  bool can_source = true;    // the RFC's DEFAULT canSource
};

struct CmsContentConstraints {
  static constexpr std::string_view kOid = "1.3.6.1.5.5.7.1.18";
  static constexpr bool kCritical = false;

  std::vector<ContentTypeConstraint> constraints;

  // ContentTypeConstraintList. An empty list, or an OID that cannot be
  // encoded, fails with Error::Encoding.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core
