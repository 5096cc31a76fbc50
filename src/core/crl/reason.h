#pragma once
// Revocation reasons (RFC 5280 5.3.1 CRLReason): their codes and the names
// under which the shell stores, shows and accepts them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace grelk::core::crl {

// RFC 5280 CRLReason; 7 is not used.
enum class ReasonCode : std::uint8_t {
  Unspecified = 0,
  KeyCompromise = 1,
  CaCompromise = 2,
  AffiliationChanged = 3,
  Superseded = 4,
  CessationOfOperation = 5,
  CertificateHold = 6,
  RemoveFromCrl = 8,
  PrivilegeWithdrawn = 9,
  AaCompromise = 10,
};

struct Reason {
  std::string_view name;
  ReasonCode code;
};

// Every reason in code order, named in camel case as stored and shown.
inline constexpr std::array<Reason, 10> kReasons = {{
    {"unspecified", ReasonCode::Unspecified},
    {"keyCompromise", ReasonCode::KeyCompromise},
    {"caCompromise", ReasonCode::CaCompromise},
    {"affiliationChanged", ReasonCode::AffiliationChanged},
    {"superseded", ReasonCode::Superseded},
    {"cessationOfOperation", ReasonCode::CessationOfOperation},
    {"certificateHold", ReasonCode::CertificateHold},
    {"removeFromCRL", ReasonCode::RemoveFromCrl},
    {"privilegeWithdrawn", ReasonCode::PrivilegeWithdrawn},
    {"aaCompromise", ReasonCode::AaCompromise},
}};

// The reasons that end a public-key certificate for good, the first six:
// certificateHold only suspends one, removeFromCRL belongs to delta CRLs,
// privilegeWithdrawn and aaCompromise to attribute certificates.
inline constexpr std::span<const Reason> kCertificateReasons = std::span(kReasons).first(6);

// The code of a stored reason text: the text lower-cased (Unicode rules)
// must equal a name lower-cased ("keycompromise", "removefromcrl"). Nothing
// is trimmed, so "key_compromise" or " superseded" name no reason.
std::optional<ReasonCode> reason_code(std::string_view text);

}  // namespace grelk::core::crl
