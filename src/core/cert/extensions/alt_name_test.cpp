/*
 * Tests SubjectAltName against exact DER hex and exact refusal texts. One-field builders feed
 * single entries into to_der, a multi-field record checks output order, and host entries are
 * checked through both parse_ip_address and add_host. Refusal tests compare message(), which adds
 * an "Invalid certificate: " prefix, or text(), which does not.
 */
#include "core/cert/extensions/alt_name.h"

#include <gtest/gtest.h>

#include "core/debug_text.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }

// a.b.c.d... of exactly `length` bytes, labels of 63 bytes at most.
std::string name_of_length(std::size_t length) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '.';
    name += std::string(std::min<std::size_t>(63, length - name.size()), 'a');
  }
  return name;
}

// Each builder fills exactly one list, so a failure can only come from that entry.
SubjectAltName dns(std::string name) { return SubjectAltName{.dns_names = {std::move(name)}}; }
SubjectAltName email(std::string address) { return SubjectAltName{.email_addresses = {std::move(address)}}; }
SubjectAltName mailbox(std::string address) { return SubjectAltName{.smtp_utf8_mailboxes = {std::move(address)}}; }
SubjectAltName uri(std::string text) { return SubjectAltName{.uris = {std::move(text)}}; }
SubjectAltName rid(std::string oid) { return SubjectAltName{.registered_ids = {std::move(oid)}}; }

TEST(SubjectAltName, Encodings) {
  std::string uri200 = "http://x/" + std::string(191, 'a');
  std::string uri300 = "http://x/" + std::string(291, 'a');
  std::string name253 = name_of_length(253);
  struct Case {
    const char* what;
    SubjectAltName san;
    std::string hex;
  } cases[] = {
      {"empty", {}, "3000"},
      {"wildcard, lower-cased", dns("*.Example.COM"), "300f820d" + hex_of("*.example.com")},
      {"IDNA A-label", dns("B\xC3\xBC" "cher.example"), "30178215" + hex_of("xn--bcher-kva.example")},
      {"A-label kept", dns("XN--bcher-kva.example"), "30178215" + hex_of("xn--bcher-kva.example")},
      {"63-byte label", dns(std::string(63, 'a') + ".com"), "30458243" + hex_of(std::string(63, 'a') + ".com")},
      {"253-byte name", dns(name253), "308201008281fd" + hex_of(name253)},
      {"IPv4", SubjectAltName{.ip_addresses = {Ipv4Address{192, 0, 2, 1}}}, "30068704c0000201"},
      {"IPv6",
       SubjectAltName{.ip_addresses = {Ipv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
       "3012871020010db8000000000000000000000001"},
      {"e-mail, local part unchanged, domain converted", email("Alice@B\xC3\xBC" "cher.example"),
       "301d811b" + hex_of("Alice@xn--bcher-kva.example")},
      {"SmtpUTF8 mailbox as otherName", mailbox("\xE7\x94\xA8\xE6\x88\xB7@Example.com"),
       "3022a020 06082b06010505070809 a014 0c12" + hex_of("\xE7\x94\xA8\xE6\x88\xB7@example.com")},
      {"URI of 200 bytes", uri(uri200), "3081cb8681c8" + hex_of(uri200)},
      {"URI of 300 bytes", uri(uri300), "308201308682012c" + hex_of(uri300)},
      {"registered ID", rid("1.2.3"), "300488022a03"},
  };
  for (const auto& c : cases) {
    auto der = c.san.to_der();
    ASSERT_TRUE(der) << c.what << ": " << der.error().message();
    EXPECT_EQ(to_hex(*der), to_hex(from_hex(c.hex))) << c.what;
  }
}

// Fields are assigned in reverse of the encoding order. The expected bytes still follow dns, ip,
// email, mailbox, uri, rid, and the two DNS names keep their given order without sorting.
TEST(SubjectAltName, ListsInFieldOrderWhateverTheFillOrder) {
  SubjectAltName san;
  san.registered_ids = {"1.2.3"};
  san.uris = {"u:"};
  san.smtp_utf8_mailboxes = {"m@x.y"};
  san.email_addresses = {"e@x.y"};
  san.ip_addresses = {Ipv4Address{10, 0, 0, 1}};
  san.dns_names = {"b.example", "a.example"};
  auto der = san.to_der();
  ASSERT_TRUE(der) << der.error().message();
  std::string content = "8209" + hex_of("b.example") + "8209" + hex_of("a.example") + "87040a000001" + "8105" +
                        hex_of("e@x.y") + "a013 06082b06010505070809 a007 0c05" + hex_of("m@x.y") + "8602" +
                        hex_of("u:") + "88022a03";
  // The content adds up to 64 bytes, hence 30 40.
  EXPECT_EQ(to_hex(*der), "3040" + to_hex(from_hex(content)));
}

TEST(SubjectAltName, Refusals) {
  std::string label64(64, 'a');
  std::string name254 = name_of_length(254);
  struct Case {
    SubjectAltName san;
    std::string message;  // without "Invalid certificate: "
  } cases[] = {
      {dns(""), "SAN DNS name is empty"},
      {dns(std::string("a\0b.com", 7)), "SAN DNS name contains null byte"},
      {dns("*."), "SAN DNS name is empty after IDNA2008 normalization"},
      {dns(name254), "SAN DNS name exceeds 253 characters after normalization: 254"},
      {dns("*." + name_of_length(252)), "SAN DNS name exceeds 253 characters after normalization: 254"},
      {dns("example.com."), "SAN DNS name has empty label: \"example.com.\""},
      {dns("a..example"), "SAN DNS name has empty label: \"a..example\""},
      {dns("*.a..example"), "SAN DNS name has empty label: \"*.a..example\""},
      {dns(label64 + ".com"), "SAN DNS label exceeds 63 characters: \"" + label64 + "\""},
      {dns("-a.example"), "SAN DNS label starts/ends with hyphen: \"-a\""},
      {dns("a-.example"), "SAN DNS label starts/ends with hyphen: \"a-\""},
      {dns("a_b.example"), "SAN DNS label contains invalid characters: \"a_b\""},
      {dns("*.*.example"), "SAN DNS label contains invalid characters: \"*\""},
      {dns("a@b.example"), "SAN DNS label contains invalid characters: \"a@b\""},
      {email(std::string("a\0@b.com", 8)), "SAN email contains null byte"},
      {email("alice"), "SAN email has invalid format: \"alice\""},
      {email("@example.com"), "SAN email has invalid format: \"@example.com\""},
      {email("alice@"), "SAN email has invalid format: \"alice@\""},
      {email("alice@localhost"), "SAN email has invalid format: \"alice@localhost\""},
      {email("a@b@c.example"), "SAN email domain is not a host name: \"a@b@c.example\""},
      {email("a@c.example."), "SAN email domain is not a host name: \"a@c.example.\""},
      {email("j\xC3\xB6rg@example.com"), "SAN rfc822Name local part must be ASCII: \"j\xC3\xB6rg@example.com\""},
      {mailbox(std::string("a\0@b.com", 8)), "SAN SmtpUTF8Mailbox contains null byte"},
      {mailbox("a\xEF\xBB\xBF@b.com"), "SAN SmtpUTF8Mailbox must not contain BOM (U+FEFF)"},
      {mailbox("nobody"), "SAN SmtpUTF8Mailbox has invalid format: \"nobody\""},
      {mailbox("a@b@c.example"), "SAN SmtpUTF8Mailbox domain is not a host name: \"a@b@c.example\""},
      {uri(std::string("http://a\0b", 10)), "SAN URI contains null byte: \"http://a\\0b\""},
      {uri("http://\xC3\xBC.example"), "SAN URI must be ASCII (IA5String): \"http://\xC3\xBC.example\""},
      {rid("abc"), "Invalid OID 'abc': OID must start with a digit"},
      {rid("1"), "Invalid OID '1': OID must have at least two arcs"},
      {rid("1.2.x"), "Invalid OID '1.2.x': malformed OID arcs"},
      {rid("1.2." + std::string(40, '1')), "Invalid OID '1.2." + std::string(40, '1') + "': malformed OID arcs"},
  };
  // message() carries the "Invalid certificate: " prefix that the case texts leave out.
  for (const auto& c : cases) {
    auto der = c.san.to_der();
    ASSERT_FALSE(der) << c.message;
    EXPECT_EQ(der.error().kind(), Error::Kind::InvalidCertificate) << c.message;
    EXPECT_EQ(der.error().message(), "Invalid certificate: " + c.message);
  }
}

// "1.2" encodes as one content byte and each ".1" adds one. Thirty-eight of them give 39 bytes,
// which is accepted; one more gives 40, which is refused.
TEST(SubjectAltName, RegisteredIdOfMoreThan39ContentBytesIsRefused) {
  std::string oid = "1.2";
  for (int i = 0; i < 38; ++i) oid += ".1";  // 1 + 38 content bytes: fits
  ASSERT_TRUE(rid(oid).to_der());
  oid += ".1";
  auto der = rid(oid).to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().text(), "Invalid OID '" + oid + "': OID exceeds 39 content bytes");
}

// The conversion library's own text follows the separator. Its wording is not pinned, so each case
// checks only the prefix and that some text follows it.
TEST(SubjectAltName, IdnaFailuresCarryTheLibraryText) {
  struct Case {
    SubjectAltName san;
    std::string prefix;
  } cases[] = {
      {dns("-\xC3\xBC.example"), "SAN DNS name fails IDNA2008 validation: \"-\xC3\xBC.example\" \xE2\x80\x94 "},
      {dns("xn--zz.example"), "SAN DNS name fails IDNA2008 validation: \"xn--zz.example\" \xE2\x80\x94 "},
      {email("a@\xC3\xBC x.example"), "SAN email domain fails IDNA2008 validation: \"a@\xC3\xBC x.example\" \xE2\x80\x94 "},
      {mailbox("a@\xC3\xBC x.example"),
       "SAN SmtpUTF8Mailbox domain fails IDNA2008 validation: \"a@\xC3\xBC x.example\" \xE2\x80\x94 "},
  };
  for (const auto& c : cases) {
    auto der = c.san.to_der();
    ASSERT_FALSE(der) << c.prefix;
    EXPECT_EQ(der.error().kind(), Error::Kind::InvalidCertificate);
    const std::string& text = der.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix) && text.size() > c.prefix.size()) << text;
  }
}

TEST(SubjectAltName, LabelRulesApplyAfterAnAcceptedConversion) {
  // Without the STD3 rules the library passes '_' and '@' through; our own
  // label check refuses them.
  auto der = dns("\xC3\xBC.a_b.example").to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().text(), "SAN DNS label contains invalid characters: \"a_b\"");
  der = email("x@\xC3\xBC.a@b.example").to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().text(), "SAN email domain is not a host name: \"x@\xC3\xBC.a@b.example\"");
}

TEST(SubjectAltName, NonAsciiLocalPartIsAcceptedAsSmtpUtf8Mailbox) {
  EXPECT_FALSE(email("j\xC3\xB6rg@example.com").to_der());
  auto der = mailbox("j\xC3\xB6rg@example.com").to_der();
  ASSERT_TRUE(der) << der.error().message();
  EXPECT_EQ(to_hex(*der), "3021a01f06082b06010505070809a0130c11" + hex_of("j\xC3\xB6rg@example.com"));
}

// What an operator's host entry becomes: the address bytes, a DNS name
// (checked only when encoded), or a refusal.
TEST(SubjectAltName, HostEntriesAreAddressesOrNames) {
  // Each case checks both whether parse_ip_address accepts the entry and where add_host puts it.
  struct Case {
    std::string entry;
    const char* address;  // hex of the iPAddress bytes, or null
    bool refused;         // else: a DNS name, as given
  } cases[] = {
      {"127.0.0.1", "7f000001", false},
      {"0.0.0.0", "00000000", false},
      {"255.255.255.255", "ffffffff", false},
      {"192.0.2.10", "c000020a", false},
      {"::1", "00000000000000000000000000000001", false},
      {"::", "00000000000000000000000000000000", false},
      {"2001:DB8::a:1", "20010db80000000000000000000a0001", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "20010db8000000000000000000000001", false},
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201", false},
      // Numbers that resolvers read as some other address.
      {"010.0.0.1", nullptr, true},
      {"127.000.000.001", nullptr, true},
      {"127.1", nullptr, true},
      {"1.2.3", nullptr, true},
      {"2130706433", nullptr, true},
      {"0x7f.0.0.1", nullptr, true},
      {"0X7F000001", nullptr, true},
      {"256.0.0.1", nullptr, true},
      {"1.2.3.4.5", nullptr, true},
      {"1234.1.1.1", nullptr, true},
      // Not an address: a name, refused or not when encoded.
      {"host.example", nullptr, false},
      {"1.2.3.4.example", nullptr, false},
      {"example.0x1g", nullptr, false},
      {"1.2.3.4.", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"+1.2.3.4", nullptr, false},
      {"1.2.3.-4", nullptr, false},
      {"", nullptr, false},
      {"::1%lo", nullptr, false},
      {"[::1]", nullptr, false},
      {"1::2::3", nullptr, false},
      {"::10000", nullptr, false},
      {"::ffff:01.2.3.4", nullptr, false},
      {std::string("::1\0", 4), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_quote(c.entry));
    auto parsed = parse_ip_address(c.entry);
    EXPECT_EQ(parsed.has_value(), c.address != nullptr);
    SubjectAltName san;
    auto added = san.add_host(c.entry);
    ASSERT_EQ(added.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(added.error().kind(), Error::Kind::InvalidCertificate);
      EXPECT_EQ(added.error().text(), "SAN entry is a numeric address not in dotted-decimal form (four numbers "
                                      "from 0 to 255 without leading zeros): " + debug_quote(c.entry));
      // A refusal must leave the record unchanged.
      EXPECT_TRUE(san.dns_names.empty() && san.ip_addresses.empty());
    } else if (c.address) {
      ASSERT_EQ(san.ip_addresses.size(), 1u);
      // Hex of whichever array the variant holds, either 4 or 16 bytes.
      std::string bytes = std::visit([](const auto& octets) { return to_hex(ByteView(octets)); }, san.ip_addresses[0]);
      EXPECT_EQ(bytes, c.address);
      EXPECT_TRUE(san.dns_names.empty());
    } else {
      // A name is stored exactly as given, unchecked; an empty entry lands here too.
      EXPECT_EQ(san.dns_names, std::vector<std::string>{c.entry});
      EXPECT_TRUE(san.ip_addresses.empty());
    }
  }
}

// Each DNS name is encoded before any e-mail, so "bad_" is reported and the malformed "nobody" is
// never reached. "good.example" passes before it.
TEST(SubjectAltName, FirstFailureEndsTheEncoding) {
  SubjectAltName san;
  san.dns_names = {"good.example", "bad_.example"};
  san.email_addresses = {"nobody"};
  auto der = san.to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().text(), "SAN DNS label contains invalid characters: \"bad_\"");
}

}  // namespace
}  // namespace grelk::core
