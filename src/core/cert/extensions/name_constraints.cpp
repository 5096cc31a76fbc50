/*
 * Encodes nameConstraints for DNS names and directory names. Every DNS constraint is first checked
 * by validate_nc_dns, before any bytes are written, so a refused name produces no output. DNS
 * names, then directory-name texts, become GeneralSubtree entries under [0] permitted and [1]
 * excluded. Each directory text is split on commas, and each part is matched against a fixed
 * prefix table and turned into a one-attribute RDN.
 */
#include "core/cert/extensions/name_constraints.h"

#include <cstdint>

#include "core/cert/extensions/dns_labels.h"
#include "core/cert/name.h"
#include "core/debug_text.h"
#include "core/der/writer.h"
#include "core/encoding/utf8.h"

namespace grelk::core {
namespace {

// The DNS limit on one label's length.
constexpr std::size_t kMaxLabel = 63;
// Context [2], primitive: the dNSName choice of GeneralName.
constexpr std::uint8_t kDnsName = 0x82;
// Context [4], constructed, because the directoryName holds a complete Name SEQUENCE.
constexpr std::uint8_t kDirectoryName = 0xa4;
// Context [0] and [1], constructed, wrap the permitted and excluded GeneralSubtrees.
constexpr std::uint8_t kPermitted = 0xa0;
constexpr std::uint8_t kExcluded = 0xa1;

// Three-character prefixes are tried before the two-character ones, so that
// "OU=" is not taken for "O=" nor "CN=" for "C=".
struct Prefix {
  std::string_view text;
  std::string_view oid;
};
// Only these five attributes are recognised. A part matching none adds no RDN.
constexpr Prefix kPrefixes[] = {
    {"DC=", name_oid::kDomainComponent}, {"CN=", name_oid::kCommonName},
    {"OU=", name_oid::kOrganizationalUnit}, {"O=", name_oid::kOrganization},
    {"C=", name_oid::kCountry},
};

// Name { RDN... } in the order of the parts, each RDN one attribute whose
// value is a UTF8String whatever its type.
Bytes directory_name(std::string_view text) {
  Bytes rdns;
  std::size_t start = 0;
  // Using <= lets an empty text or a trailing comma yield one last empty part, which matches no
  // prefix and is dropped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    // npos as a length makes substr take the rest of the text for the last part.
    const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    std::string_view part = utf8::trim_white_space(text.substr(start, length));
    for (const auto& prefix : kPrefixes) {
      if (!part.starts_with(prefix.text)) continue;
      Bytes attribute = der::oid_literal(prefix.oid);
      // The value is trimmed again after the prefix, so "O= Example Org " yields "Example Org".
      // Only the first prefix is removed, so "O=a=b" keeps "a=b".
      const std::string_view value = utf8::trim_white_space(part.substr(prefix.text.size()));
      der::append_tlv(attribute, der::tag::kUtf8String, as_bytes(value));
      // Each attribute gets its own SET, so every recognised part is a separate RDN in text order.
      der::append_tlv(rdns, der::tag::kSet, der::tlv(der::tag::kSequence, attribute));
      break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // An empty text still gives an empty Name: a4 02 30 00.
  return der::tlv(kDirectoryName, der::tlv(der::tag::kSequence, rdns));
}

}  // namespace

Result<void, Error> validate_nc_dns(std::string_view name, std::string_view kind) {
  std::string head = "NameConstraints " + std::string(kind) + " DNS ";
  // Every refusal is an InvalidCertificate error whose text starts with the kind and "DNS".
  auto refuse = [&](std::string rest) { return unexpected(Error::invalid_certificate(head + rest)); };
  if (name.empty()) return refuse("subtree is empty");
  for (char ch : name) {
    // The non-ASCII check runs before the NUL check, so a name with both is reported as non-ASCII.
    if (static_cast<unsigned char>(ch) > 0x7f) {
      return refuse("subtree contains non-ASCII (IA5String violation): " + debug_quote(name));
    }
  }
  if (name.find('\0') != std::string_view::npos) return refuse("subtree contains null byte: " + debug_quote(name));
  std::string_view rest = name;
  // Only one leading dot is removed. "..example.com" keeps a dot and so yields an empty first
  // label, and "." leaves nothing.
  if (rest.starts_with('.')) rest.remove_prefix(1);
  if (rest.empty()) return refuse("subtree is just a dot");
  // A trailing dot yields an empty final label here, so "example.com." is refused.
  for (std::string_view label : split_labels(rest)) {
    if (label.empty()) return refuse("subtree has empty label: " + debug_quote(name));
    if (label.size() > kMaxLabel) return refuse("label exceeds 63 characters: " + debug_quote(label));
    // No rule on hyphen position is applied: "-a.example" passes, while "_" and "*" are refused.
    if (!has_only_ldh(label)) return refuse("label contains invalid characters: " + debug_quote(label));
  }
  return {};
}

Bytes NameConstraints::encode_subtrees(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& directory_names) {
  Bytes content;
  for (const auto& name : dns_names) {
    // The name bytes go in unchanged after validation, each as a subtree holding only its base.
    der::append_tlv(content, der::tag::kSequence, der::tlv(kDnsName, as_bytes(name)));
  }
  for (const auto& text : directory_names) der::append_tlv(content, der::tag::kSequence, directory_name(text));
  return content;
}

Result<Bytes, Error> NameConstraints::to_der() const {
  // The first failing name stops encoding; permitted names are checked before excluded ones.
  for (const auto& name : permitted_dns) GRELK_TRY_VOID(validate_nc_dns(name, "permitted"));
  for (const auto& name : excluded_dns) GRELK_TRY_VOID(validate_nc_dns(name, "excluded"));
  Bytes content;
  // [0] is written if either permitted list has entries, so directory names alone still produce
  // it.
  if (!permitted_dns.empty() || !permitted_directory_names.empty()) {
    der::append_tlv(content, kPermitted, encode_subtrees(permitted_dns, permitted_directory_names));
  }
  // Excluded subtrees carry DNS names only; directory names are never excluded.
  if (!excluded_dns.empty()) der::append_tlv(content, kExcluded, encode_subtrees(excluded_dns, {}));
  // With no constraints at all the result is the empty SEQUENCE 30 00.
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
