#pragma once
// The nameConstraints extension (RFC 5280 4.2.1.10), for DNS names and
// directory names.

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct NameConstraints {
  static constexpr std::string_view kOid = "2.5.29.30";
  static constexpr bool kCritical = true;

  std::vector<std::string> permitted_dns{};  // a leading '.' constrains the subdomains only
  std::vector<std::string> excluded_dns{};
  // Texts of comma-separated parts "DC=", "CN=", "OU=", "O=", "C=" followed
  // by the value; other parts are dropped. No escaping: a comma always
  // separates parts.
  std::vector<std::string> permitted_directory_names{};

  // Checks every DNS name (permitted first, then excluded) with
  // validate_nc_dns; writes permittedSubtrees [0] when a permitted list is
  // non-empty and excludedSubtrees [1] when the excluded list is.
  Result<Bytes, Error> to_der() const;

  // The content of a GeneralSubtrees: one subtree per DNS name, then one per
  // directory name, each with the base alone.
  static Bytes encode_subtrees(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& directory_names);
};

// Accepts or refuses one DNS constraint; `kind` is "permitted" or "excluded"
// and appears in the refusal text (Error::InvalidCertificate).
Result<void, Error> validate_nc_dns(std::string_view name, std::string_view kind);

}  // namespace grelk::core
