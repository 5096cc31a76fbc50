#pragma once
// The subjectAltName and issuerAltName extensions (RFC 5280 4.2.1.6, 4.2.1.7).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
// In network byte order.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The same record serves the issuer alternative name.
struct SubjectAltName {
  static constexpr std::string_view kOid = "2.5.29.17";
  static constexpr std::string_view kIssuerAltNameOid = "2.5.29.18";

  std::vector<std::string> dns_names{};            // dNSName [2], IDNA-converted and checked
  std::vector<IpAddress> ip_addresses{};           // iPAddress [7]
  std::vector<std::string> email_addresses{};      // rfc822Name [1], domain converted
  std::vector<std::string> smtp_utf8_mailboxes{};  // otherName id-on-SmtpUTF8Mailbox (RFC 8398)
  std::vector<std::string> uris{};                 // uniformResourceIdentifier [6], ASCII only
  std::vector<std::string> registered_ids{};       // registeredID [8], dotted OIDs

  // GeneralNames, list by list in the field order above. The first refused
  // entry fails the whole encoding with Error::InvalidCertificate.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core
