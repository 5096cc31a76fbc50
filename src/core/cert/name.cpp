/*
 * Converts between the flat DistinguishedName record and the X.509 Name in DER. to_name builds one
 * single-attribute RDN per set field in a fixed order, and make_rdn picks each value's string type
 * and refuses text that type cannot hold. from_der reads any well-formed Name and keeps each
 * value's complete element, so to_der writes it back unchanged. from_x509_name then flattens such
 * a Name into the record, skipping what it cannot read. Both tables of optional fields set the
 * write order and the attribute types read back.
 */
#include "core/cert/name.h"

#include <algorithm>
#include <cstdio>

#include "core/escaped_text.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/utf8.h"

namespace grelk::core {

namespace {

// The PrintableString character set: letters, digits and the listed punctuation, so '@', '*' and
// '&' are excluded.
bool is_printable_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_printable(std::string_view text) {
  // all_of is true for empty text, so an empty value counts as printable.
  return std::all_of(text.begin(), text.end(), [](char c) { return is_printable_char(static_cast<unsigned char>(c)); });
}

// Offset of the first byte that is not ASCII, or npos.
std::size_t first_non_ascii(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  }
  return std::string_view::npos;
}

// Offset of the first byte that does not start or continue a well-formed
// UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF), or npos. A sequence cut off by the end of the text is reported
// at its lead byte, so the offset always names a byte of the text.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence sequence = utf8::sequence_at(text, i);
    // A fault in a following byte is reported past the lead by the sequence's length; any other
    // fault at the lead byte itself.
    if (!sequence.valid()) return sequence.fault == utf8::Sequence::Fault::kFollowingByte ? i + sequence.length : i;
    i += sequence.length;
  }
  return std::string_view::npos;
}

std::string byte_position(std::string_view what, std::string_view text, std::size_t offset) {
  char hex[5];
  // Five bytes fit "0x", two hex digits and the terminator; the unsigned cast keeps bytes above
  // 0x7F to two digits. A NUL at offset 1 of "a\0b" gives "NUL byte 0x00 at offset 1".
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[offset]));
  return std::string(what) + " byte " + hex + " at offset " + std::to_string(offset);
}

// The text of a value in one of the three string types we read, or nothing.
std::optional<std::string> read_string(const der::Element& value) {
  // Any other tag, such as BMPString, falls through to nullopt, as does content its tag does not
  // allow.
  const std::string_view text = as_text(value.content);
  switch (value.tag) {
    case der::tag::kPrintableString:
      if (is_printable(text)) return std::string(text);
      break;
    case der::tag::kUtf8String:
      if (first_invalid_utf8(text) == std::string_view::npos) return std::string(text);
      break;
    case der::tag::kIa5String:
      if (first_non_ascii(text) == std::string_view::npos) return std::string(text);
      break;
  }
  return std::nullopt;
}

// The single-valued optional fields, in the order a Name is written: the
// first group before the common name, the second after it.
struct OptionalField {
  std::string_view oid;
  // Pointer to the record member, so one loop can read or write each field.
  std::optional<std::string> DistinguishedName::*member;
};
// The order here is the order in to_name; the entries here and in the table after common name are
// the optional fields from_x509_name fills.
constexpr OptionalField kFieldsBeforeCommonName[] = {
    {name_oid::kCountry, &DistinguishedName::country},
    {name_oid::kState, &DistinguishedName::state},
    {name_oid::kLocality, &DistinguishedName::locality},
    {name_oid::kOrganization, &DistinguishedName::organization},
    {name_oid::kOrganizationalUnit, &DistinguishedName::organizational_unit},
};
constexpr OptionalField kFieldsAfterCommonName[] = {
    {name_oid::kUserId, &DistinguishedName::user_id},
    {name_oid::kSerialNumber, &DistinguishedName::serial_number},
    {name_oid::kEmail, &DistinguishedName::email},
};

// The optional field an attribute type fills, if any.
std::optional<std::optional<std::string> DistinguishedName::*> optional_field(std::string_view oid) {
  // Linear search over eight entries; an OID not found yields nullopt and the attribute is
  // ignored.
  for (const auto& field : kFieldsBeforeCommonName)
    if (field.oid == oid) return field.member;
  for (const auto& field : kFieldsAfterCommonName)
    if (field.oid == oid) return field.member;
  return std::nullopt;
}

// Keeps only the DER error's message and turns it into the Error::Der kind.
Error der_error(const der::DerError& error) { return Error::der(error.message()); }

}  // namespace

Result<RelativeDistinguishedName, Error> make_rdn(std::string_view oid, std::string_view value) {
  auto type = der::oid_content(oid);
  // The OID is checked before the value, so a bad OID is reported even when the value is also bad.
  if (!type) return unexpected(Error::encoding("OBJECT IDENTIFIER: invalid " + display_quote(oid)));

  // A NUL inside a name value ("a\0b") reads as another name to every
  // reader that stops at it.
  if (const std::size_t at = value.find('\0'); at != std::string_view::npos) {
    return unexpected(Error::encoding("name attribute: " + byte_position("NUL", value, at)));
  }
  std::uint8_t tag = 0;
  // These two types always take IA5String, even for text PrintableString would allow, so non-ASCII
  // fails here instead of falling back to UTF-8.
  const bool ia5_type = *type == der::oid_content(name_oid::kDomainComponent) ||
                        *type == der::oid_content(name_oid::kEmail);
  if (ia5_type) {
    if (auto at = first_non_ascii(value); at != std::string_view::npos)
      return unexpected(Error::encoding("IA5String: " + byte_position("non-ASCII", value, at)));
    tag = der::tag::kIa5String;
  } else if (is_printable(value)) {
    tag = der::tag::kPrintableString;
  } else {
    if (auto at = first_invalid_utf8(value); at != std::string_view::npos)
      return unexpected(Error::encoding("UTF8String: " + byte_position("invalid UTF-8", value, at)));
    tag = der::tag::kUtf8String;
  }
  RelativeDistinguishedName rdn;
  // The value is stored as a complete TLV, ready for to_der to copy unchanged.
  rdn.attributes.push_back({std::move(*type), der::tlv(tag, as_bytes(value))});
  return rdn;
}

Bytes RdnSequence::to_der() const {
  der::Writer out;
  // Each begin is closed by the matching end, so the nesting is SEQUENCE, then SET per RDN, then
  // SEQUENCE per attribute.
  out.begin(der::tag::kSequence);
  for (const auto& rdn : rdns) {
    out.begin(der::tag::kSet);
    for (const auto& attribute : rdn.attributes) {
      out.begin(der::tag::kSequence);
      out.tlv(der::tag::kOid, attribute.type);
      // The value is already a full DER element, so it is copied without another header.
      out.raw(attribute.value);
      out.end();
    }
    out.end();
  }
  out.end();
  return out.take();
}

Result<RdnSequence, Error> RdnSequence::from_der(ByteView der) {
  // Errors inside stay as DerError for GRELK_TRY and become Error::Der once, after the lambda.
  auto parse = [&]() -> Result<RdnSequence, der::DerError> {
    const auto whole = GRELK_TRY(der::parse_single(der));
    if (whole.tag != der::tag::kSequence) return unexpected(der::DerError{"unexpected tag", whole.offset});
    RdnSequence name;
    auto rdns = der::Reader::inside(whole);
    // An empty outer SEQUENCE gives a name with no RDNs.
    while (!rdns.at_end()) {
      const auto set = GRELK_TRY(rdns.expect(der::tag::kSet));
      RelativeDistinguishedName rdn;
      auto attributes = der::Reader::inside(set);
      // An RDN holds at least one attribute.
      if (attributes.at_end()) return unexpected(der::DerError{"empty relative distinguished name", set.offset});
      while (!attributes.at_end()) {
        const auto sequence = GRELK_TRY(attributes.expect(der::tag::kSequence));
        auto fields = der::Reader::inside(sequence);
        const auto type = GRELK_TRY(fields.expect(der::tag::kOid));
        // Only checks that the type decodes as an OID; the raw content is what is stored.
        GRELK_TRY_VOID(der::decode_oid(type.content, type.offset));
        // The value may have any tag; it is kept whole, header included.
        const auto value = GRELK_TRY(fields.next());
        // Anything after the value in the attribute SEQUENCE is an error.
        GRELK_TRY_VOID(fields.finish());
        rdn.attributes.push_back({Bytes(type.content.begin(), type.content.end()),
                                  Bytes(value.whole.begin(), value.whole.end())});
      }
      name.rdns.push_back(std::move(rdn));
    }
    return name;
  };
  auto name = parse();
  if (!name) return unexpected(der_error(name.error()));
  // Moves the parsed name out of the Result instead of copying its buffers.
  return std::move(name).value();
}

Result<RdnSequence, Error> DistinguishedName::to_name() const {
  RdnSequence name;
  auto add = [&](std::string_view oid, std::string_view value) -> Result<void, Error> {
    name.rdns.push_back(GRELK_TRY(make_rdn(oid, value)));
    return {};
  };
  auto add_set = [&](const OptionalField& field) -> Result<void, Error> {
    // Reads the optional field through its member pointer; an unset field adds nothing and
    // succeeds.
    const auto& value = this->*field.member;
    return value ? add(field.oid, *value) : Result<void, Error>();
  };
  // Domain components come first and keep their order; the first field that cannot be written
  // stops the build.
  for (const auto& dc : domain_components) GRELK_TRY_VOID(add(name_oid::kDomainComponent, dc));
  for (const auto& field : kFieldsBeforeCommonName) GRELK_TRY_VOID(add_set(field));
  // The common name is written even when empty, as an empty PrintableString.
  GRELK_TRY_VOID(add(name_oid::kCommonName, common_name));
  for (const auto& field : kFieldsAfterCommonName) GRELK_TRY_VOID(add_set(field));
  return name;
}

Result<Bytes, Error> DistinguishedName::to_der() const {
  const auto name = GRELK_TRY(to_name());
  return name.to_der();
}

// RDNs holding several attributes are flattened in order, into the same record as single ones.
Result<DistinguishedName, Error> DistinguishedName::from_x509_name(const RdnSequence& name) {
  DistinguishedName record;
  for (const auto& rdn : name.rdns) {
    for (const auto& attribute : rdn.attributes) {
      auto oid = der::decode_oid(attribute.type);
      // A malformed OID or value fails the whole read, unlike an unreadable string type, which is
      // only skipped.
      if (!oid) return unexpected(der_error(oid.error()));
      auto value = der::parse_single(attribute.value);
      if (!value) return unexpected(der_error(value.error()));
      auto text = read_string(*value);
      // Skipped values include a PrintableString holding a character outside its set.
      if (!text) continue;

      if (*oid == name_oid::kCommonName) {
        record.common_name = std::move(*text);
      } else if (*oid == name_oid::kDomainComponent) {
        record.domain_components.push_back(std::move(*text));
      } else {
        // An unknown type yields no member and is dropped; a repeated known type overwrites, so
        // the last one wins.
        if (auto member = optional_field(*oid)) record.**member = std::move(*text);
      }
    }
  }
  // A CN whose value was skipped or empty leaves this empty, so such a name is refused.
  if (record.common_name.empty()) return unexpected(Error::invalid_certificate("No CN in subject"));
  return record;
}

std::optional<std::string> control_character_refusal(std::string_view field, std::string_view text) {
  if (!utf8::has_control(text)) return std::nullopt;
  // For example: common name "a\tb" contains a control character, with the text quoted by
  // display_quote.
  return std::string(field) + " " + display_quote(text) + " contains a control character, which a name cannot hold";
}

// Only the common name is set; the other fields start empty until a setter fills them.
NameBuilder::NameBuilder(std::string_view common_name) { name_.common_name = std::string(common_name); }

// Returns the builder so calls chain; a second call replaces the earlier value.
NameBuilder& NameBuilder::organization(std::string_view value) {
  name_.organization = std::string(value);
  return *this;
}

NameBuilder& NameBuilder::country(std::string_view value) {
  name_.country = std::string(value);
  return *this;
}

}  // namespace grelk::core
