/*
 * Reads what the issuing commands need out of a stored CA and its certificate. load_ca_signer goes
 * from the stored PEM key through KeyPair and its DER to a software Signer. read_ca_subject and
 * read_issuing_certificate parse the PEM, and the second also refuses a CA that is outside its
 * validity at the current time. dn_components and extract_cn_from_cert_der walk the subject's
 * RDNs, matching attribute types against the OID contents below and keeping only UTF8String or
 * PrintableString values. Parse and key failures become invalid_state errors whose prefix names
 * the step.
 */
#include "shell/commands/ca_material.h"

#include <openssl/x509.h>

#include "core/algo/key_pair.h"
#include "core/ca/authority.h"
#include "core/cert/builder.h"
#include "core/cert/certificate.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/hex.h"
#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// OBJECT IDENTIFIER content octets of the attribute types read here.
constexpr std::uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t kCountryOid[] = {0x55, 0x04, 0x06};
constexpr std::uint8_t kOrganizationOid[] = {0x55, 0x04, 0x0a};

// The four-iterator std::equal also compares lengths, so a type that is only a prefix of an OID
// does not match.
bool same_bytes(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The text of a UTF8String or PrintableString value; none for other types.
std::optional<std::string> directory_text(ByteView value) {
  // The value must decode as one DER element; otherwise it yields none.
  auto element = der::parse_single(value);
  if (!element) return std::nullopt;
  if (element->tag != der::tag::kUtf8String && element->tag != der::tag::kPrintableString) return std::nullopt;
  return std::string(as_text(element->content));
}

}  // namespace

Result<core::Signer, CommandError> load_ca_signer(const StoredCa& ca) {
  // Checked before any parsing, so a record without a key fails with this exact text.
  if (!ca.private_key_pem) return unexpected(invalid_state("CA has no private key"));
  // The record's algorithm is passed through, so a key of another kind is refused rather than
  // accepted.
  auto key = core::KeyPair::from_pem(std::string_view(ca.private_key_pem->data(), ca.private_key_pem->size()),
                                     ca.algorithm);
  if (!key) return unexpected(invalid_state("Failed to load CA key: " + key.error().message()));
  auto der = key->private_key_der();
  if (!der) return unexpected(invalid_state("Failed to export key DER: " + der.error().message()));
  // The signer gets its own copy of the DER, since `key` and `der` are local and released on
  // return.
  return core::Signer::software(der->clone(), ca.algorithm);
}

Result<core::RdnSequence, CommandError> read_ca_subject(std::string_view certificate_pem) {
  auto certificate = core::parse_certificate_pem(certificate_pem);
  if (!certificate) return unexpected(invalid_state("Failed to parse CA cert: " + certificate.error().message()));
  auto subject = certificate->subject();
  if (!subject) return unexpected(invalid_state("Failed to parse CA cert: " + subject.error().message()));
  return std::move(subject).value();
}

Result<core::Certificate, CommandError> read_issuing_certificate(std::string_view certificate_pem) {
  auto certificate = core::parse_certificate_pem(certificate_pem);
  if (!certificate) return unexpected(invalid_state("Failed to parse CA cert: " + certificate.error().message()));
  // The validity check uses the current time, and its refusal keeps the core's message through
  // core_failure.
  if (auto valid = core::check_issuing_validity(*certificate, core::UtcDateTime::now()); !valid) {
    return unexpected(core_failure(valid.error()));
  }
  return std::move(certificate).value();
}

void warn_if_outliving_issuer(const core::UtcDateTime& not_after, const core::Certificate& issuer) {
  // Only whole seconds count: equal or earlier ends stay silent, and a certificate ending one
  // second after its issuer's gets the warning.
  if (not_after.seconds <= issuer.not_after().seconds) return;
  print_warning_line("Warning: the certificate is valid until " + display_date_time(not_after) +
                     ", after its issuing CA's certificate expires (" + display_date_time(issuer.not_after()) +
                     "); relying parties will not accept it after that");
}

CaDnComponents dn_components(const core::RdnSequence& subject) {
  CaDnComponents components;
  for (const auto& rdn : subject.rdns) {
    for (const auto& attribute : rdn.attributes) {
      bool organization = same_bytes(attribute.type, kOrganizationOid);
      // Attributes of other types are skipped.
      if (!organization && !same_bytes(attribute.type, kCountryOid)) continue;
      auto text = directory_text(attribute.value);
      // A value of another string type is skipped and does not clear an earlier value. So UTF8
      // "First Org", Printable "Second Org" and then a BMPString end as "Second Org".
      if (!text) continue;
      (organization ? components.organization : components.country) = std::move(*text);
    }
  }
  return components;
}

Result<CaDnComponents, CommandError> extract_ca_dn_components(std::string_view certificate_pem) {
  // A parse failure comes back unchanged from read_ca_subject.
  return dn_components(GRELK_TRY(read_ca_subject(certificate_pem)));
}

std::optional<Bytes> extract_ski_from_cert(std::string_view certificate_pem) {
  auto certificate = core::parse_certificate_pem(certificate_pem);
  if (!certificate) return std::nullopt;
  const X509* x509 = certificate->native();
  for (int i = 0; i < X509_get_ext_count(x509); ++i) {
    X509_EXTENSION* extension = X509_get_ext(x509, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_key_identifier) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    // The extension data holds the DER of the extension value, which must be a single OCTET STRING
    // element. Otherwise the loop tries later extensions.
    ByteView value(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
    auto element = der::parse_single(value);
    if (!element || element->tag != der::tag::kOctetString) continue;
    // Only the content octets are returned: the identifier, without tag or length.
    return Bytes(element->content.begin(), element->content.end());
  }
  return std::nullopt;
}

std::optional<std::string> extract_cn_from_cert_der(ByteView certificate_der) {
  auto certificate = core::Certificate::from_der(certificate_der);
  if (!certificate) return std::nullopt;
  auto subject = certificate->subject();
  if (!subject) return std::nullopt;
  for (const auto& rdn : subject->rdns) {
    for (const auto& attribute : rdn.attributes) {
      if (!same_bytes(attribute.type, kCommonNameOid)) continue;
      // A common name of another string type is passed over, and the search goes on to later ones.
      if (auto text = directory_text(attribute.value)) return text;
    }
  }
  return std::nullopt;
}

std::string issuance_ca_id(ByteView key_id) {
  // A key id shorter than eight bytes is encoded whole, and an empty one gives an empty string.
  return hex::encode(key_id.first(std::min<std::size_t>(key_id.size(), 8)));
}

}  // namespace grelk::shell
