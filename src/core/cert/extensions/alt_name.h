#pragma once
// The subjectAltName and issuerAltName extensions (RFC 5280 4.2.1.6, 4.2.1.7).

#include <array>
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

  // A host as an operator gives it: an IP address (parse_ip_address) joins
  // ip_addresses, any other entry dns_names, checked when encoded. A text
  // whose every label is a number, in decimal or 0x hexadecimal, and that is
  // no dotted-decimal IPv4 address ("010.0.0.1", "127.1", "0x7f.0.0.1") is
  // refused with Error::InvalidCertificate: resolvers and URL parsers take
  // it for an address (octal, hexadecimal or shortened), never for the name
  // it would be written as.
  Result<void, Error> add_host(std::string_view entry);

  // GeneralNames, list by list in the field order above. The first refused
  // entry fails the whole encoding with Error::InvalidCertificate.
  Result<Bytes, Error> to_der() const;
};

// An IPv4 address in dotted-decimal form (four decimal numbers from 0 to
// 255, without leading zeros, as in RFC 1123 2.1) or an IPv6 address in a
// text form of RFC 4291 2.2 (no zone, no brackets); nothing for any other text.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace grelk::core
