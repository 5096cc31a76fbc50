/*
 * Checks subject or issuer alternative names and encodes them as DER GeneralNames. add_host sorts
 * a host text an operator gives into ip_addresses or dns_names, and refuses numeric forms other
 * than dotted decimal. to_der walks the lists in a fixed order and checks each entry with its
 * helper: IDNA conversion plus label rules for DNS names and mailbox domains, ASCII checks for
 * URIs, OID parsing for registered IDs. It appends one tagged value per entry. DNS names are
 * checked only during encoding, so an entry that add_host stored can still fail later, and the
 * first failure ends the whole encoding.
 */
#include "core/cert/extensions/alt_name.h"

#include <arpa/inet.h>

#include <optional>

#include "core/cert/extensions/der_lengths.h"
#include "core/cert/extensions/dns_labels.h"
#include "core/cert/extensions/ia5_text.h"
#include "core/cert/extensions/idna.h"
#include "core/cert/extensions/oid_text.h"
#include "core/escaped_text.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

constexpr std::uint8_t kRfc822Name = 0x81;
constexpr std::uint8_t kDnsName = 0x82;
constexpr std::uint8_t kUri = 0x86;
constexpr std::uint8_t kIpAddress = 0x87;
constexpr std::uint8_t kRegisteredId = 0x88;
constexpr std::uint8_t kOtherName = 0xa0;
// kOtherName holds the same byte. The two constants mark different places: the otherName choice
// itself, and the explicit [0] wrapper around its value inside that choice.
constexpr std::uint8_t kExplicitZero = 0xa0;

// Both limits are byte counts taken after IDNA conversion. The refusal texts repeat them as 253
// and 63.
constexpr std::size_t kMaxDnsName = 253;
constexpr std::size_t kMaxLabel = 63;

// id-on-SmtpUTF8Mailbox, 1.3.6.1.5.5.7.8.9 (RFC 8398).
constexpr std::uint8_t kSmtpUtf8MailboxOid[] = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x08, 0x09};

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // the separator before the library's text
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Writes tag, length and value. The tests show how encode_ia5_length picks the length form: a
// 200-byte URI gets the long form 81 c8, and a 300-byte URI gets 82 01 2c.
void append_general_name(Bytes& out, std::uint8_t tag, ByteView value) {
  out.push_back(tag);
  encode_ia5_length(out, value.size());
  append(out, value);
}

Error invalid(std::string text) { return Error::invalid_certificate(std::move(text)); }

// The host-name rules of every label of `host` (a trailing dot makes an
// empty last label); the refusal text when one fails. `name` is what the
// empty-label text shows: the host with its wildcard, if any.
std::optional<std::string> host_label_problem(std::string_view host, std::string_view name) {
  // Checks run in this order within each label, so for "-a_b" the hyphen rule fires before the
  // character rule.
  for (std::string_view label : split_labels(host)) {
    if (label.empty()) return "SAN DNS name has empty label: " + display_quote(name);
    if (label.size() > kMaxLabel) return "SAN DNS label exceeds 63 characters: " + display_quote(label);
    if (label.front() == '-' || label.back() == '-') {
      return "SAN DNS label starts/ends with hyphen: " + display_quote(label);
    }
    if (!has_only_ldh(label)) return "SAN DNS label contains invalid characters: " + display_quote(label);
  }
  return std::nullopt;
}

// Normalizes one dNSName for encoding. A leading "*." wildcard is set aside, the rest goes through
// IDNA conversion (which also lowers case: "*.Example.COM" becomes "*.example.com"), the wildcard
// is put back, and then the total length and the label rules are checked.
Result<std::string, Error> dns_name(std::string_view entry) {
  if (entry.empty()) return unexpected(invalid("SAN DNS name is empty"));
  if (entry.find('\0') != std::string_view::npos) return unexpected(invalid("SAN DNS name contains null byte"));
  // Only a leading "*." counts as a wildcard. A "*" anywhere else stays in a label and fails the
  // LDH check, as in "*.*.example".
  bool wildcard = entry.size() > 1 && entry.starts_with("*.");
  std::string_view domain = wildcard ? entry.substr(2) : entry;
  auto converted = domain_to_ascii(domain);
  if (!converted) {
    return unexpected(
        invalid("SAN DNS name fails IDNA2008 validation: " + display_quote(entry) + std::string(kDash) + converted.error()));
  }
  // Reached for "*.": the part after the wildcard is empty.
  if (converted->empty()) return unexpected(invalid("SAN DNS name is empty after IDNA2008 normalization"));
  std::string name = wildcard ? "*." + *converted : std::move(*converted);
  // The length counts the restored "*.", so "*." plus a 252-byte name fails with 254.
  if (name.size() > kMaxDnsName) {
    return unexpected(invalid("SAN DNS name exceeds 253 characters after normalization: " + std::to_string(name.size())));
  }
  std::string_view host = name;
  if (host.starts_with("*.")) host.remove_prefix(2);
  // Labels are checked without the wildcard, but the empty-label text quotes the full name, so
  // "*.a..example" appears whole.
  if (auto problem = host_label_problem(host, name)) return unexpected(invalid(std::move(*problem)));
  return name;
}

// Texts of the two mailbox forms, which share their checks.
struct MailboxTexts {
  const char* null_byte;
  const char* format;
  const char* idna;
  const char* not_host;
};

constexpr MailboxTexts kEmailTexts = {"SAN email contains null byte", "SAN email has invalid format: ",
                                      "SAN email domain fails IDNA2008 validation: ",
                                      "SAN email domain is not a host name: "};
constexpr MailboxTexts kSmtpUtf8Texts = {"SAN SmtpUTF8Mailbox contains null byte",
                                         "SAN SmtpUTF8Mailbox has invalid format: ",
                                         "SAN SmtpUTF8Mailbox domain fails IDNA2008 validation: ",
                                         "SAN SmtpUTF8Mailbox domain is not a host name: "};

struct Mailbox {
  std::string_view local;
  std::string domain;  // converted to ASCII
};

// Splits at the first '@' and converts the domain. A second '@' stays in the
// domain and is refused there, as the converted domain must be a host name.
Result<Mailbox, Error> split_mailbox(std::string_view entry, const MailboxTexts& texts) {
  std::size_t at = entry.find('@');
  if (at == std::string_view::npos) return unexpected(invalid(texts.format + display_quote(entry)));
  std::string_view local = entry.substr(0, at);
  std::string_view domain = entry.substr(at + 1);
  // A domain with no dot, such as "localhost", is refused here as bad format rather than as a
  // host-name failure.
  if (local.empty() || domain.empty() || domain.find('.') == std::string_view::npos) {
    return unexpected(invalid(texts.format + display_quote(entry)));
  }
  auto converted = domain_to_ascii(domain);
  if (!converted) {
    return unexpected(invalid(texts.idna + display_quote(entry) + std::string(kDash) + converted.error()));
  }
  // The converted domain serves both as the host and as the text for the empty-label message, but
  // only texts.not_host reaches the caller. A trailing dot yields an empty last label and is
  // refused here too.
  if (converted->size() > kMaxDnsName || host_label_problem(*converted, *converted)) {
    return unexpected(invalid(texts.not_host + display_quote(entry)));
  }
  return Mailbox{local, std::move(*converted)};
}

// An rfc822Name keeps its local part byte for byte but must be ASCII; the domain comes back in
// converted form. A non-ASCII local part has to go in as an SmtpUTF8Mailbox instead.
Result<std::string, Error> rfc822_name(std::string_view entry) {
  if (entry.find('\0') != std::string_view::npos) return unexpected(invalid(kEmailTexts.null_byte));
  Mailbox mailbox = GRELK_TRY(split_mailbox(entry, kEmailTexts));
  for (char ch : mailbox.local) {
    if (static_cast<unsigned char>(ch) > 0x7f) {
      return unexpected(invalid("SAN rfc822Name local part must be ASCII: " + display_quote(entry)));
    }
  }
  return std::string(mailbox.local) + "@" + mailbox.domain;
}

Result<std::string, Error> smtp_utf8_mailbox(std::string_view entry) {
  if (entry.find('\0') != std::string_view::npos) return unexpected(invalid(kSmtpUtf8Texts.null_byte));
  // Searches the whole entry, local part and domain, for the UTF-8 byte-order-mark bytes.
  if (entry.find(kByteOrderMark) != std::string_view::npos) {
    return unexpected(invalid("SAN SmtpUTF8Mailbox must not contain BOM (U+FEFF)"));
  }
  // Unlike rfc822_name, this lets a non-ASCII local part through unchanged.
  Mailbox mailbox = GRELK_TRY(split_mailbox(entry, kSmtpUtf8Texts));
  return std::string(mailbox.local) + "@" + mailbox.domain;
}

// otherName { type-id id-on-SmtpUTF8Mailbox, value [0] EXPLICIT UTF8String }.
void append_smtp_utf8_other_name(Bytes& out, std::string_view mailbox) {
  Bytes utf8;
  append_general_name(utf8, der::tag::kUtf8String, as_bytes(mailbox));
  Bytes content(std::begin(kSmtpUtf8MailboxOid), std::end(kSmtpUtf8MailboxOid));
  append_general_name(content, kExplicitZero, utf8);
  append_general_name(out, kOtherName, content);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly four dot-separated decimal numbers, with no sign, space or trailing text.
std::optional<Ipv4Address> dotted_decimal(std::string_view text) {
  Ipv4Address address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading stops at 4 digits, which is enough to flag "1234" as too long and keeps value below
    // 10000, far from overflow.
    while (digits < text.size() && digits < 4 && is_digit(text[digits])) {
      value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
    }
    // "010" is octal 8 to inet_aton and to URL parsers, decimal 10 to others: neither is taken.
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Leftover text refuses the whole text: "1.2.3.4.5" and "1.2.3.4." are not addresses.
  if (!text.empty()) return std::nullopt;
  return address;
}

std::optional<Ipv6Address> ipv6_text(std::string_view text) {
  // inet_pton reads up to a zero byte; the longest form is 45 characters.
  if (text.find(':') == std::string_view::npos || text.find('\0') != std::string_view::npos || text.size() > 45) {
    return std::nullopt;
  }
  Ipv6Address address{};
  // inet_pton returns 1 only on success. It writes the 16 bytes in network order straight into the
  // array.
  if (::inet_pton(AF_INET6, std::string(text).c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

// Each label a decimal number or a 0x hexadecimal one: the forms of a
// numeric IPv4 host other than dotted decimal.
bool every_label_numeric(std::string_view text) {
  // With a trailing dot, the last label is empty and not hex, so it fails here. "1.2.3.4." is
  // therefore a name, not a numeric form.
  for (std::string_view label : split_labels(text)) {
    const bool hex = label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
    std::string_view digits = hex ? label.substr(2) : label;
    // An empty decimal label is not a number. A bare "0x" prefix passes, because the loop over its
    // empty digit string finds nothing to reject.
    if (!hex && digits.empty()) return false;
    for (char c : digits) {
      if (!(hex ? is_hex_digit(c) : is_digit(c))) return false;
    }
  }
  return true;
}

}  // namespace

// Dotted decimal is tried first. ipv6_text needs a ':', so the two forms never compete for the
// same text.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto v4 = dotted_decimal(text)) return IpAddress{*v4};
  if (auto v6 = ipv6_text(text)) return IpAddress{*v6};
  return std::nullopt;
}

Result<void, Error> SubjectAltName::add_host(std::string_view entry) {
  // Classifies without checking names. Valid addresses go to ip_addresses. Numeric look-alikes are
  // refused and neither list changes. Everything else, including "", goes to dns_names and is
  // judged only in to_der.
  if (auto address = parse_ip_address(entry)) {
    ip_addresses.push_back(*address);
    return {};
  }
  // "127.1", "2130706433" and "0x7f.0.0.1" reach this point because dotted_decimal rejected them,
  // and all their labels are numeric.
  if (!entry.empty() && every_label_numeric(entry)) {
    return unexpected(invalid("SAN entry is a numeric address not in dotted-decimal form (four numbers from 0 to "
                              "255 without leading zeros): " + display_quote(entry)));
  }
  dns_names.emplace_back(entry);
  return {};
}

Result<Bytes, Error> SubjectAltName::to_der() const {
  Bytes content;
  // The loops fix the output order whatever order the fields were filled in. Within each list,
  // entries stay in their stored order.
  for (const auto& entry : dns_names) {
    std::string name = GRELK_TRY(dns_name(entry));
    append_general_name(content, kDnsName, as_bytes(name));
  }
  for (const auto& address : ip_addresses) {
    // The variant's active array is appended as is, giving 4 value bytes for IPv4 and 16 for IPv6.
    std::visit([&](const auto& octets) { append_general_name(content, kIpAddress, octets); }, address);
  }
  for (const auto& entry : email_addresses) {
    std::string name = GRELK_TRY(rfc822_name(entry));
    append_general_name(content, kRfc822Name, as_bytes(name));
  }
  for (const auto& entry : smtp_utf8_mailboxes) {
    std::string mailbox = GRELK_TRY(smtp_utf8_mailbox(entry));
    append_smtp_utf8_other_name(content, mailbox);
  }
  for (const auto& uri : uris) {
    // The refusal text comes from check_ia5_text with the "SAN URI" prefix, for example for a zero
    // byte or non-ASCII bytes.
    GRELK_TRY_VOID(check_ia5_text("SAN URI", uri));
    append_general_name(content, kUri, as_bytes(uri));
  }
  for (const auto& text : registered_ids) {
    auto oid = oid_content_from_text(text);
    // The OID text comes back as content bytes only. kRegisteredId supplies the tag, so "1.2.3"
    // encodes as 88 02 2a 03.
    if (!oid) return unexpected(invalid("Invalid OID '" + text + "': " + oid.error()));
    append_general_name(content, kRegisteredId, *oid);
  }
  // An empty record still encodes, as the empty sequence 30 00.
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
