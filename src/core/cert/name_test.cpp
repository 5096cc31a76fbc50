/*
 * Tests for the name model, covering both writing and reading. NameBuilder and DistinguishedName
 * build RDN sequences and DER, and make_rdn picks a string tag for each attribute type and value.
 * control_character_refusal screens values labelled by an option name. RdnSequence::from_der and
 * DistinguishedName::from_x509_name read names back. attributes_of flattens an RdnSequence into
 * (dotted OID, tag, text) triples, so expectations can be plain tables. raw_name writes DER by
 * hand, so tests can model names this library would not produce. The round-trip test ties the two
 * directions together: a name written, parsed and converted back must compare equal to the
 * original.
 */
#include "core/cert/name.h"

#include <gtest/gtest.h>

#include "core/escaped_text.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// One attribute flattened for comparison; the defaulted == lets EXPECT_EQ compare whole vectors of
// them at once.
struct Attribute {
  std::string oid;
  std::uint8_t tag;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

// Lets gtest print a mismatching Attribute; the tag goes through int because a std::uint8_t would
// be printed as a character.
std::ostream& operator<<(std::ostream& out, const Attribute& a) {
  return out << a.oid << " tag " << int(a.tag) << " " << a.value;
}

// The attributes of a Name, one per RDN, as (dotted type, string tag, text).
std::vector<Attribute> attributes_of(const RdnSequence& name) {
  std::vector<Attribute> out;
  for (const auto& rdn : name.rdns) {
    // Names written by this library hold one attribute per RDN; a multi-valued RDN is flagged
    // here, but all of its attributes are still collected below.
    EXPECT_EQ(rdn.attributes.size(), 1u);
    for (const auto& a : rdn.attributes) {
      // The stored value is a complete TLV; parse_single splits it so the tag can be compared
      // apart from the text.
      auto value = der::parse_single(a.value);
      EXPECT_TRUE(value);
      // The content is taken byte for byte as text, so a UTF-8 value compares equal to the UTF-8
      // literal in the tables.
      out.push_back({*der::decode_oid(a.type), value->tag, std::string(as_text(value->content))});
    }
  }
  return out;
}

// A Name written by hand, for names we would never make ourselves.
Bytes raw_name(std::initializer_list<std::vector<std::pair<std::string_view, Bytes>>> rdns) {
  // Each inner vector is one RDN, written as a SET holding one SEQUENCE {OID, value} per pair. The
  // value is already a complete TLV (see str), so any tag, order or RDN shape can be produced.
  der::Writer out;
  out.begin(der::tag::kSequence);
  for (const auto& rdn : rdns) {
    out.begin(der::tag::kSet);
    for (const auto& [oid, value] : rdn) {
      // raw() appends the bytes as they stand, so the caller's tag for the value is kept
      // unchanged.
      out.raw(der::sequence({der::oid_literal(oid), value}));
    }
    out.end();
  }
  // begin/end pairs nest: each SET is closed inside the loop before this end closes the outer
  // SEQUENCE.
  out.end();
  return out.take();
}

// A string attribute value as a full TLV with the given tag. For example, str(P, "DE") is the
// PrintableString tag, a one-byte length of 2, then the two letters.
Bytes str(std::uint8_t tag, std::string_view text) { return der::tlv(tag, as_bytes(text)); }

// Short names keep the case tables below on one line each.
constexpr auto P = der::tag::kPrintableString;
constexpr auto U = der::tag::kUtf8String;
constexpr auto I = der::tag::kIa5String;

TEST(DistinguishedName, CommonNameOnlyIsOnePrintableRdn) {
  // The complete DER is compared with fixed bytes, so any change in tag choice, length encoding or
  // nesting shows up here.
  auto der = NameBuilder("Test CA").build().to_der();
  ASSERT_TRUE(der);
  EXPECT_EQ(to_hex(*der), "3012311030" "0e0603550403130754657374204341");
}

// The tag make_rdn picks in these cases. A common name stays PrintableString for letters, digits,
// space, the punctuation ' ( ) + , - . / : = ? and the empty string, and becomes UTF8String for
// non-ASCII text or for characters such as *, @ and _. Email and domain component take IA5String.
// Country follows the common-name rule. An OID with no named constant is written too.
TEST(DistinguishedName, StringTypeFollowsAttributeAndValue) {
  struct Case {
    std::string_view oid;
    std::string value;
    std::uint8_t tag;
  } cases[] = {
      {name_oid::kCommonName, "Grelk Root CA 2024", P},
      {name_oid::kCommonName, "O'Neil (ops) +1, a-b./:=?", P},
      {name_oid::kCommonName, "", P},
      {name_oid::kCommonName, "M\xc3\xbcller", U},
      {name_oid::kCommonName, "*.example.com", U},
      {name_oid::kCommonName, "ops@example.com", U},
      {name_oid::kCommonName, "a_b", U},
      {name_oid::kEmail, "ops@example.com", I},
      {name_oid::kEmail, "plain", I},
      {name_oid::kDomainComponent, "example", I},
      {name_oid::kCountry, "DE", P},
      {name_oid::kCountry, "D\xc3\x9c", U},
      {"2.5.4.12", "Officer", P},
  };
  for (const auto& c : cases) {
    auto rdn = make_rdn(c.oid, c.value);
    ASSERT_TRUE(rdn) << c.value;
    ASSERT_EQ(rdn->attributes.size(), 1u);
    // The attribute type holds only the OID's content bytes, without tag and length, so it is
    // compared with oid_content rather than a full TLV.
    EXPECT_EQ(to_hex(rdn->attributes[0].type), to_hex(*der::oid_content(c.oid)));
    // Comparing the whole TLV as hex catches a wrong tag and a wrong text alike; the value is
    // streamed to show which case failed.
    EXPECT_EQ(to_hex(rdn->attributes[0].value), to_hex(str(c.tag, c.value))) << c.value;
  }
}

// A value that cannot be written in its chosen tag fails with an Encoding error whose text starts
// with that tag's name. Examples are non-ASCII in the IA5 attributes, and a stray 0xFF, an
// overlong form, an encoded surrogate or a cut-off sequence in UTF8String.
TEST(DistinguishedName, UnwritableValuesFailWithTheStringType) {
  struct Case {
    std::string_view oid;
    std::string value;
    std::string prefix;
  } cases[] = {
      {name_oid::kEmail, "m\xc3\xbcller@example.com", "IA5String: "},
      {name_oid::kDomainComponent, "b\xc3\xbc" "cher", "IA5String: "},
      {name_oid::kCommonName, "bad \xff byte", "UTF8String: "},
      {name_oid::kCommonName, "overlong \xc0\xaf", "UTF8String: "},
      {name_oid::kCommonName, "surrogate \xed\xa0\x80", "UTF8String: "},
      {name_oid::kCommonName, "cut \xe2\x82", "UTF8String: "},
  };
  for (const auto& c : cases) {
    auto rdn = make_rdn(c.oid, c.value);
    ASSERT_FALSE(rdn) << c.value;
    EXPECT_EQ(rdn.error().kind(), Error::Kind::Encoding);
    // rfind(prefix, 0) == 0 is a starts-with test: it can only match at position 0.
    EXPECT_EQ(rdn.error().text().rfind(c.prefix, 0), 0u) << rdn.error().text();
  }
  // The text names the offending byte; a sequence cut off at the end of the
  // value is reported at its lead byte, never past the value.
  const std::string buffer = "cut \xe2\x82MORE";
  struct Exact {
    std::string_view oid;
    std::string_view value;
    std::string text;
  } exact[] = {
      {name_oid::kCommonName, std::string_view(buffer).substr(0, 6), "UTF8String: invalid UTF-8 byte 0xE2 at offset 4"},
      {name_oid::kCommonName, "bad \xff byte", "UTF8String: invalid UTF-8 byte 0xFF at offset 4"},
      {name_oid::kEmail, "m\xc3\xbcller", "IA5String: non-ASCII byte 0xC3 at offset 1"},
      // A NUL is refused in every attribute, whatever string type it would take.
      {name_oid::kCommonName, std::string_view("a\0b", 3), "name attribute: NUL byte 0x00 at offset 1"},
      {name_oid::kOrganization, std::string_view("\xc3\xa9\0", 3), "name attribute: NUL byte 0x00 at offset 2"},
      {name_oid::kEmail, std::string_view("a@b\0", 4), "name attribute: NUL byte 0x00 at offset 3"},
      {name_oid::kDomainComponent, std::string_view("\0", 1), "name attribute: NUL byte 0x00 at offset 0"},
  };
  // Each refusal text is matched in full. Offsets count bytes, not characters, so the NUL after
  // the two-byte character in the organization case is at offset 2.
  for (const auto& c : exact) {
    auto rdn = make_rdn(c.oid, c.value);
    ASSERT_FALSE(rdn) << c.text;
    EXPECT_EQ(rdn.error().text(), c.text);
  }
  // The same check applies to fields set directly on a built name: to_der fails rather than put a
  // non-ASCII email into an IA5String.
  DistinguishedName name = NameBuilder("ok").build();
  name.email = "\xe2\x82\xac@example.com";
  auto der = name.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().text().rfind("IA5String: ", 0), 0u);
}

TEST(DistinguishedName, AttributesFollowTheFixedOrder) {
  // Whatever order the fields are set in, to_name writes one fixed order. That order is: domain
  // components (one RDN each, in list order), country, state, locality, organization, unit, common
  // name, user id, serial number, email.
  DistinguishedName name = NameBuilder("Issuing CA").organization("Grelk").country("DE").build();
  name.domain_components = {"example", "com"};
  name.email = "pki@example.com";
  name.serial_number = "0042";
  name.user_id = "u1";
  name.organizational_unit = "PKI";
  name.locality = "Bremen";
  name.state = "HB";
  auto rdns = name.to_name();
  ASSERT_TRUE(rdns);
  // The serial number is text, so "0042" keeps its leading zeros as a PrintableString.
  const std::vector<Attribute> expected = {
      {"0.9.2342.19200300.100.1.25", I, "example"},
      {"0.9.2342.19200300.100.1.25", I, "com"},
      {"2.5.4.6", P, "DE"},
      {"2.5.4.8", P, "HB"},
      {"2.5.4.7", P, "Bremen"},
      {"2.5.4.10", P, "Grelk"},
      {"2.5.4.11", P, "PKI"},
      {"2.5.4.3", P, "Issuing CA"},
      {"0.9.2342.19200300.100.1.1", P, "u1"},
      {"2.5.4.5", P, "0042"},
      {"1.2.840.113549.1.9.1", I, "pki@example.com"},
  };
  EXPECT_EQ(attributes_of(*rdns), expected);
  // Encoding the DistinguishedName directly and encoding its RdnSequence must give identical
  // bytes.
  EXPECT_EQ(*name.to_der(), rdns->to_der());
}

TEST(DistinguishedName, SetEmptyFieldsAreWrittenUnsetOnesAreNot) {
  // A field set to the empty string is written as an empty attribute, while fields never set are
  // left out. Here that gives exactly two empty PrintableStrings, in the fixed order: unit before
  // common name.
  DistinguishedName name = NameBuilder("").build();
  name.organizational_unit = "";
  auto rdns = name.to_name();
  ASSERT_TRUE(rdns);
  const std::vector<Attribute> expected = {{"2.5.4.11", P, ""}, {"2.5.4.3", P, ""}};
  EXPECT_EQ(attributes_of(*rdns), expected);
}

// A refusal message comes back for any C0 control (including NUL, tab and newline), for DEL, and
// for C1 controls encoded in UTF-8. Every other value gets nullopt.
TEST(ControlCharacterRefusal, RefusesC0DelAndC1AndTakesEverythingElse) {
  const std::vector<std::string> refused_names = {"Evil\x1b]0;PWNED\x07", std::string("a\0b", 3), "tab\there",
                                                  "line\nbreak",          "del\x7f",
                                                  "csi \xC2\x9B" "2J",     "nel \xC2\x85"};
  for (const std::string& refused : refused_names) {
    const auto refusal = control_character_refusal("--cn", refused);
    ASSERT_TRUE(refusal) << refused;
    // The value is quoted with display_quote, so a control appears as an escape in the message, as
    // the exact text checked below shows.
    EXPECT_EQ(*refusal, "--cn " + display_quote(refused) + " contains a control character, which a name cannot hold");
  }
  EXPECT_EQ(control_character_refusal("--org", "x\x1b").value(),
            R"(--org "x\x1b" contains a control character, which a name cannot hold)");
  // Letters of any script, the no-break space, symbols and an empty name are
  // taken; bytes that are not UTF-8 are refused elsewhere, not as controls.
  for (const std::string taken : {"", "GRELK Root CA", "Zürich \xC2\xA0 \xE2\x82\xAC", "*.example", "\xFF"}) {
    EXPECT_EQ(control_character_refusal("--cn", taken), std::nullopt) << taken;
  }
}

TEST(NameBuilder, SettersReplaceEarlierValues) {
  // Setters return the builder so calls chain.
  NameBuilder builder("cn");
  builder.organization("first").organization("second").country("US").country("DE");
  DistinguishedName expected;
  expected.common_name = "cn";
  expected.organization = "second";
  expected.country = "DE";
  // The expectation is a default DistinguishedName with only three fields set. Each later setter
  // must therefore replace the earlier value, and the builder may set no other field.
  EXPECT_EQ(builder.build(), expected);
}

TEST(DistinguishedName, RoundTripsThroughDer) {
  // A UTF-8 common name, two domain components, a user id and a serial number set to empty must
  // all survive to_der, from_der and from_x509_name unchanged.
  DistinguishedName name = NameBuilder("M\xc3\xbcller Root").organization("Grelk").country("DE").build();
  name.domain_components = {"example", "com"};
  name.email = "pki@example.com";
  name.user_id = "uid-7";
  name.serial_number = "";
  auto der = name.to_der();
  ASSERT_TRUE(der);
  auto parsed = RdnSequence::from_der(*der);
  ASSERT_TRUE(parsed);
  // Parsed names re-encode to exactly the bytes that were read.
  EXPECT_EQ(parsed->to_der(), *der);
  auto back = DistinguishedName::from_x509_name(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, name);
}

// Reading is lenient toward names from other issuers. A repeated CN keeps the last one, and
// attributes in any order are accepted. A BMPString unit and a type with no field are dropped, and
// each attribute of a multi-valued RDN fills its own field. Domain components accumulate in order,
// and country is read from IA5String too. Values invalid for their tag are dropped: @ in a
// PrintableString, 0xFF in UTF8String, non-ASCII in IA5String.
TEST(DistinguishedName, ReadsForeignNames) {
  const Bytes bmp_ou = from_hex("1e 06 00 4f 00 70 00 73");  // "Ops" as BMPString
  struct Case {
    const char* what;
    Bytes der;
    DistinguishedName expected;
  } cases[] = {
      {"second CN wins, other order accepted",
       raw_name({{{"2.5.4.3", str(P, "first")}}, {{"2.5.4.10", str(U, "Org")}}, {{"2.5.4.3", str(U, "second")}}}),
       [] { DistinguishedName d; d.common_name = "second"; d.organization = "Org"; return d; }()},
      {"BMPString OU and title skipped",
       raw_name({{{"2.5.4.11", bmp_ou}}, {{"2.5.4.12", str(P, "Officer")}}, {{"2.5.4.3", str(P, "cn")}}}),
       [] { DistinguishedName d; d.common_name = "cn"; return d; }()},
      {"multi-valued RDN visited attribute by attribute",
       raw_name({{{"2.5.4.3", str(P, "cn")}, {"0.9.2342.19200300.100.1.1", str(P, "uid")}}}),
       [] { DistinguishedName d; d.common_name = "cn"; d.user_id = "uid"; return d; }()},
      {"every DC kept in order, IA5 country read",
       raw_name({{{"2.5.4.3", str(P, "cn")}}, {{"0.9.2342.19200300.100.1.25", str(I, "a")}},
                 {{"0.9.2342.19200300.100.1.25", str(I, "b")}}, {{"2.5.4.6", str(I, "DE")}}}),
       [] { DistinguishedName d; d.common_name = "cn"; d.domain_components = {"a", "b"}; d.country = "DE"; return d; }()},
      {"values invalid for their tag skipped",
       raw_name({{{"2.5.4.3", str(P, "cn")}}, {{"2.5.4.10", str(P, "a@b")}}, {{"2.5.4.7", str(U, "\xff")}},
                 {{"2.5.4.8", str(I, "\xc3\xa4")}}}),
       [] { DistinguishedName d; d.common_name = "cn"; return d; }()},
  };
  for (const auto& c : cases) {
    auto parsed = RdnSequence::from_der(c.der);
    ASSERT_TRUE(parsed) << c.what;
    // The parsed form keeps the original encoding, so even orders and tags this library never
    // writes re-encode to the input bytes.
    EXPECT_EQ(parsed->to_der(), c.der) << c.what;
    auto record = DistinguishedName::from_x509_name(*parsed);
    ASSERT_TRUE(record) << c.what << ": " << record.error().message();
    EXPECT_EQ(*record, c.expected) << c.what;
  }
}

TEST(DistinguishedName, NamesWithoutUsableCommonNameAreRefused) {
  // Each name must fail with the same InvalidCertificate message. The cases include a name with no
  // CN, a name whose later empty CN replaces the earlier one, and an empty name.
  const Bytes cases[] = {
      raw_name({{{"2.5.4.10", str(P, "Org")}}, {{"2.5.4.6", str(P, "DE")}}}),
      raw_name({{{"2.5.4.3", str(P, "cn")}}, {{"2.5.4.3", str(P, "")}}}),
      raw_name({{{"2.5.4.3", from_hex("1e 04 00 63 00 6e")}}}),
      raw_name({}),
  };
  for (const auto& der : cases) {
    auto parsed = RdnSequence::from_der(der);
    ASSERT_TRUE(parsed);
    auto record = DistinguishedName::from_x509_name(*parsed);
    ASSERT_FALSE(record) << to_hex(der);
    EXPECT_EQ(record.error().kind(), Error::Kind::InvalidCertificate);
    EXPECT_EQ(record.error().message(), "Invalid certificate: No CN in subject");
  }
}

TEST(RdnSequence, MalformedDerIsRefused) {
  // Each malformed shape is refused with a Der error whose text gives the offset where reading
  // stopped. The last case is a valid name followed by one extra byte, so the whole input must be
  // consumed.
  const char* cases[] = {
      "",                                    // nothing
      "3100",                                // a SET, not a SEQUENCE
      "30023100",                            // an empty RDN
      "3005 3103 0201 00",                   // an RDN holding no SEQUENCE
      "3009 3107 3005 0603 550403",          // type without a value
      "300e 310c 300a 0603 550403 1301 61 0500",  // a third field in the attribute
      "300b 3109 3007 0601 80 1302 6162",    // a truncated OID
      "3012311030 0e0603550403130754657374204341 00",  // trailing byte
  };
  for (const char* hex : cases) {
    auto parsed = RdnSequence::from_der(from_hex(hex));
    ASSERT_FALSE(parsed) << hex;
    EXPECT_EQ(parsed.error().kind(), Error::Kind::Der) << hex;
    EXPECT_NE(parsed.error().text().find(" at DER byte "), std::string::npos) << parsed.error().text();
  }
}

}  // namespace
}  // namespace grelk::core
