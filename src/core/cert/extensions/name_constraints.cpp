#include "core/cert/extensions/name_constraints.h"

#include <cstdint>

#include "core/cert/extensions/dns_labels.h"
#include "core/cert/name.h"
#include "core/debug_text.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::uint8_t kDnsName = 0x82;
constexpr std::uint8_t kDirectoryName = 0xa4;
constexpr std::uint8_t kPermitted = 0xa0;
constexpr std::uint8_t kExcluded = 0xa1;

// Three-character prefixes are tried before the two-character ones, so that
// "OU=" is not taken for "O=" nor "CN=" for "C=".
struct Prefix {
  std::string_view text;
  std::string_view oid;
};
constexpr Prefix kPrefixes[] = {
    {"DC=", name_oid::kDomainComponent}, {"CN=", name_oid::kCommonName},
    {"OU=", name_oid::kOrganizationalUnit}, {"O=", name_oid::kOrganization},
    {"C=", name_oid::kCountry},
};

// Decodes the UTF-8 code point starting at `text[pos]`; its length in `size`.
// An invalid sequence reads as U+FFFD, which is not white space.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& size) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || pos + length > text.size()) {
    size = 1;
    return 0xfffd;
  }
  char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) {
      size = 1;
      return 0xfffd;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3f);
  }
  size = length;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t size = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, size))) text.remove_prefix(size);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4) --start;
    if (!is_white_space(decode_at(text, start, size)) || start + size != text.size()) break;
    text.remove_suffix(size);
  }
  return text;
}

// Name { RDN... } in the order of the parts, each RDN one attribute whose
// value is a UTF8String whatever its type.
Bytes directory_name(std::string_view text) {
  Bytes rdns;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    for (const auto& prefix : kPrefixes) {
      if (!part.starts_with(prefix.text)) continue;
      Bytes attribute = der::oid_literal(prefix.oid);
      der::append_tlv(attribute, der::tag::kUtf8String, as_bytes(trim(part.substr(prefix.text.size()))));
      der::append_tlv(rdns, der::tag::kSet, der::tlv(der::tag::kSequence, attribute));
      break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return der::tlv(kDirectoryName, der::tlv(der::tag::kSequence, rdns));
}

}  // namespace

Result<void, Error> validate_nc_dns(std::string_view name, std::string_view kind) {
  std::string head = "NameConstraints " + std::string(kind) + " DNS ";
  auto refuse = [&](std::string rest) { return unexpected(Error::invalid_certificate(head + rest)); };
  if (name.empty()) return refuse("subtree is empty");
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) > 0x7f) {
      return refuse("subtree contains non-ASCII (IA5String violation): " + debug_quote(name));
    }
  }
  if (name.find('\0') != std::string_view::npos) return refuse("subtree contains null byte: " + debug_quote(name));
  std::string_view rest = name;
  if (rest.starts_with('.')) rest.remove_prefix(1);
  if (rest.empty()) return refuse("subtree is just a dot");
  for (std::string_view label : split_labels(rest)) {
    if (label.empty()) return refuse("subtree has empty label: " + debug_quote(name));
    if (label.size() > kMaxLabel) return refuse("label exceeds 63 characters: " + debug_quote(label));
    if (!has_only_ldh(label)) return refuse("label contains invalid characters: " + debug_quote(label));
  }
  return {};
}

Bytes NameConstraints::encode_subtrees(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& directory_names) {
  Bytes content;
  for (const auto& name : dns_names) {
    der::append_tlv(content, der::tag::kSequence, der::tlv(kDnsName, as_bytes(name)));
  }
  for (const auto& text : directory_names) der::append_tlv(content, der::tag::kSequence, directory_name(text));
  return content;
}

Result<Bytes, Error> NameConstraints::to_der() const {
  for (const auto& name : permitted_dns) GRELK_TRY_VOID(validate_nc_dns(name, "permitted"));
  for (const auto& name : excluded_dns) GRELK_TRY_VOID(validate_nc_dns(name, "excluded"));
  Bytes content;
  if (!permitted_dns.empty() || !permitted_directory_names.empty()) {
    der::append_tlv(content, kPermitted, encode_subtrees(permitted_dns, permitted_directory_names));
  }
  if (!excluded_dns.empty()) der::append_tlv(content, kExcluded, encode_subtrees(excluded_dns, {}));
  return der::tlv(der::tag::kSequence, content);
}

}  // namespace grelk::core
