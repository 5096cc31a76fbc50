#pragma once
// Certificate policies and the constraints on them: certificatePolicies
// (RFC 5280 4.2.1.4), policyMappings (4.2.1.5), policyConstraints (4.2.1.11)
// and inhibitAnyPolicy (4.2.1.14).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

struct NoticeReference {
  std::string organization;
  std::vector<std::uint32_t> notice_numbers;
};

// A CPS pointer qualifier (id-qt-cps).
struct Cps {
  std::string uri;
};

// A user-notice qualifier (id-qt-unotice).
struct UserNotice {
  std::optional<NoticeReference> notice_ref;
  std::optional<std::string> explicit_text;
};

using PolicyQualifier = std::variant<Cps, UserNotice>;

struct PolicyInformation {
  std::string policy_oid;  // dotted
  std::vector<PolicyQualifier> qualifiers;
};

struct CertificatePolicies {
  static constexpr std::string_view kOid = "2.5.29.32";
  static constexpr bool kCritical = false;
  // The super-administrator access policy.
  static constexpr std::string_view kAcmeSuperAdmin = "1.3.6.1.4.1.32473.1.20.4";

  std::vector<PolicyInformation> policies;  // what is encoded
  std::vector<std::string> policy_oids;     // the same OIDs, for readers of the record

  // One policy without qualifiers.
  static CertificatePolicies with_policy(std::string policy_oid);
  static CertificatePolicies acme_super_admin() { return with_policy(std::string(kAcmeSuperAdmin)); }

  // An OID that cannot be encoded fails with Error::Der; a CPS URI that is
  // not ASCII or holds a zero byte with Error::InvalidCertificate.
  Result<Bytes, Error> to_der() const;
};

struct PolicyMapping {
  std::string issuer_domain_policy;   // dotted
  std::string subject_domain_policy;  // dotted
};

struct PolicyMappings {
  static constexpr std::string_view kOid = "2.5.29.33";
  static constexpr bool kCritical = true;

  std::vector<PolicyMapping> mappings;

  // An OID that cannot be encoded fails with Error::Encoding.
  Result<Bytes, Error> to_der() const;
};

struct PolicyConstraints {
  static constexpr std::string_view kOid = "2.5.29.36";
  static constexpr bool kCritical = true;

  std::optional<std::uint32_t> require_explicit_policy;
  std::optional<std::uint32_t> inhibit_policy_mapping;

  Bytes to_der() const;
};

struct InhibitAnyPolicy {
  static constexpr std::string_view kOid = "2.5.29.54";
  static constexpr bool kCritical = true;

  std::uint32_t skip_certs = 0;

  Bytes to_der() const;
};

}  // namespace grelk::core
