#pragma once
// Subject and issuer names. A DistinguishedName is the flat record the shell
// works with (one slot per supported attribute); an RdnSequence is the X.509
// Name as it appears on the wire (SEQUENCE OF SET OF AttributeTypeAndValue).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// Dotted OIDs of the attribute types a DistinguishedName holds.
namespace name_oid {
inline constexpr std::string_view kDomainComponent = "0.9.2342.19200300.100.1.25";
inline constexpr std::string_view kCommonName = "2.5.4.3";
inline constexpr std::string_view kCountry = "2.5.4.6";
inline constexpr std::string_view kState = "2.5.4.8";
inline constexpr std::string_view kLocality = "2.5.4.7";
inline constexpr std::string_view kOrganization = "2.5.4.10";
inline constexpr std::string_view kOrganizationalUnit = "2.5.4.11";
inline constexpr std::string_view kSerialNumber = "2.5.4.5";
inline constexpr std::string_view kEmail = "1.2.840.113549.1.9.1";
inline constexpr std::string_view kUserId = "0.9.2342.19200300.100.1.1";
}  // namespace name_oid

struct AttributeTypeAndValue {
  Bytes type;   // content octets of the OBJECT IDENTIFIER
  Bytes value;  // the complete DER element of the value (tag, length, content)

  bool operator==(const AttributeTypeAndValue&) const = default;
};

// One RDN: a SET of one or more attributes. Names we make hold one each;
// names read from elsewhere may hold several.
struct RelativeDistinguishedName {
  std::vector<AttributeTypeAndValue> attributes;

  bool operator==(const RelativeDistinguishedName&) const = default;
};

// An X.509 Name. Encoding keeps the RDNs and their attributes in the order
// held, so a name read from a certificate is written back byte for byte.
struct RdnSequence {
  std::vector<RelativeDistinguishedName> rdns;

  // DER of the Name (SEQUENCE OF SET OF SEQUENCE { type, value }).
  Bytes to_der() const;
  // Reads a DER Name; the whole buffer must be one Name. Fails with Error::Der.
  static Result<RdnSequence, Error> from_der(ByteView der);

  bool operator==(const RdnSequence&) const = default;
};

struct DistinguishedName {
  std::vector<std::string> domain_components;
  std::string common_name;
  std::optional<std::string> country;
  std::optional<std::string> state;
  std::optional<std::string> locality;
  std::optional<std::string> organization;
  std::optional<std::string> organizational_unit;
  std::optional<std::string> serial_number;
  std::optional<std::string> email;
  std::optional<std::string> user_id;

  // One single-attribute RDN per set field, in the fixed order DC..., C, ST,
  // L, O, OU, CN, UID, serialNumber, emailAddress. Fails with Error::Encoding
  // when a value cannot be written in its string type.
  Result<RdnSequence, Error> to_name() const;
  Result<Bytes, Error> to_der() const;

  // The record of a Name read from a certificate or request. Attributes of
  // other types, or in string types other than PrintableString, UTF8String
  // and IA5String, are skipped; the last of a repeated single-valued type
  // wins. Fails with Error::InvalidCertificate "No CN in subject" when no
  // non-empty common name is left.
  static Result<DistinguishedName, Error> from_x509_name(const RdnSequence& name);

  bool operator==(const DistinguishedName&) const = default;
};

// One RDN holding the attribute (dotted OID, text). The value is an IA5String
// for domainComponent and emailAddress, a PrintableString when every
// character allows it (the empty text included), otherwise a UTF8String.
Result<RelativeDistinguishedName, Error> make_rdn(std::string_view oid, std::string_view value);

// A name an operator gives (a common name, an organization, a display name)
// may hold no control character (C0, DEL, C1): stored, it would reach every
// terminal the name is shown on later. The refusal names the field and shows
// the text quoted as the terminal shows it (display_quote); nothing when the
// name may be taken. Names read from certificates, requests or stored records
// are not checked here.
std::optional<std::string> control_character_refusal(std::string_view field, std::string_view text);

// Fluent start of a record: a common name, optionally organisation and country.
class NameBuilder {
 public:
  explicit NameBuilder(std::string_view common_name);

  NameBuilder& organization(std::string_view value);
  NameBuilder& country(std::string_view value);
  DistinguishedName build() const { return name_; }

 private:
  DistinguishedName name_;
};

}  // namespace grelk::core
