/*
 * Builds a CertificateAuthority from a certificate's DER and a signer, checks whether a CA
 * certificate may issue at a given time, and issues CA certificates through one shared path. make
 * parses the certificate, encodes its PEM and derives the key id; the constructor then picks the
 * authority key identifier. issue_ca_certificate reads the CA's subject once and writes it as the
 * issuer. It adds the CA profile and the optional CRL and AIA URLs, signs with the held signer,
 * and returns both encodings with the serial and the common names. extract_cn and the two URL text
 * helpers serve that path.
 */
#include "core/ca/authority.h"

#include <algorithm>

#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/hex.h"
#include "core/encoding/utf8.h"

namespace grelk::core {
namespace {

// The ca_id of the issuance information: the first 8 bytes of the key id.
constexpr std::size_t kCaIdBytes = 8;

// The PrintableString character set. A value with any other byte, such as '@' or '*', fails here,
// so extract_cn skips that attribute instead of returning it.
bool is_printable_string(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

CertificateAuthority::CertificateAuthority(Certificate certificate, Bytes certificate_der, std::string certificate_pem,
                                           Bytes key_id, Signer signer, std::uint64_t serial_counter, CaKind kind,
                                           AlgorithmId algorithm)
    : certificate_(std::move(certificate)),
      certificate_der_(std::move(certificate_der)),
      certificate_pem_(std::move(certificate_pem)),
      key_id_(std::move(key_id)),
      signer_(std::move(signer)),
      serial_counter_(serial_counter),
      kind_(kind),
      algorithm_(algorithm) {
  // Runs after key_id_ is initialised, so the fallback is available when the certificate carries
  // no subjectKeyIdentifier.
  authority_key_identifier_ = certificate_.subject_key_identifier().value_or(key_id_);
}

Result<CertificateAuthority, Error> CertificateAuthority::make(CaKind kind, Bytes certificate_der, Signer signer,
                                                               std::uint64_t serial_counter, AlgorithmId algorithm) {
  // On any failure the signer (and with it a software key, wiped) is released here.
  Certificate certificate = GRELK_TRY(Certificate::from_der(certificate_der));
  std::string pem = GRELK_TRY(encode_certificate_pem(certificate));
  // Computed from the public key itself, independently of any identifier the certificate already
  // carries.
  Bytes key_id = SubjectKeyIdentifier::from_public_key(certificate.public_key_info_der()).id;
  return CertificateAuthority(std::move(certificate), std::move(certificate_der), std::move(pem), std::move(key_id),
                              std::move(signer), serial_counter, kind, algorithm);
}

Result<CertificateAuthority, Error> CertificateAuthority::load(Bytes certificate_der, SecretBytes pkcs8_der,
                                                               AlgorithmId algorithm) {
  // Always kind Intermediate with counter 0; the software signer and the CA record share the same
  // algorithm.
  return make(CaKind::Intermediate, std::move(certificate_der), Signer::software(std::move(pkcs8_der), algorithm), 0,
              algorithm);
}

Result<CertificateAuthority, Error> CertificateAuthority::load_with_signer(CaKind kind, Bytes certificate_der,
                                                                           Signer signer,
                                                                           std::uint64_t serial_counter) {
  // Read before the signer is moved into the call, since the evaluation order of arguments is
  // unspecified.
  const AlgorithmId algorithm = signer.algorithm();
  return make(kind, std::move(certificate_der), std::move(signer), serial_counter, algorithm);
}

Result<void, Error> CertificateAuthority::check_ca_validity() const {
  return check_ca_validity_at(UtcDateTime::now());
}

Result<void, Error> CertificateAuthority::check_ca_validity_at(UtcDateTime now) const {
  return check_issuing_validity(certificate_, now);
}

Result<void, Error> check_issuing_validity(const Certificate& ca_certificate, UtcDateTime now) {
  // Sub-second precision is dropped, so the bounds compare to the second.
  now.nanoseconds = 0;
  // A time that cannot be converted is refused before either bound is compared.
  if (auto time = datetime_to_time(now); !time) {
    return unexpected(Error::invalid_certificate("Failed to create current time: " + time.error().text()));
  }
  // Both bounds are inclusive (RFC 5280 4.1.2.5), so "equal" must pass.
  if (now < ca_certificate.not_before()) {
    return unexpected(Error::invalid_certificate("CA certificate is not yet valid (notBefore is in the future)"));
  }
  if (now > ca_certificate.not_after()) {
    return unexpected(Error::invalid_certificate("CA certificate has expired \u2014 cannot issue certificates"));
  }
  return {};
}

Result<IssuedCertificate, Error> CertificateAuthority::issue_ca_certificate(const CaCertificateRequest& request,
                                                                            const Validity& validity,
                                                                            std::optional<std::uint8_t> path_length) {
  // The record is read only for its checks ("No CN in subject"); the issuer
  // written is the CA certificate's subject byte for byte.
  const RdnSequence issuer = GRELK_TRY(certificate_.subject());
  // Only checks that the subject reads as a record; the result is discarded and a failure
  // propagates.
  GRELK_TRY(DistinguishedName::from_x509_name(issuer));
  // A 20-byte key id gives its first 8 bytes, which are 16 hex characters; a shorter key id is
  // used whole.
  const std::size_t id_length = std::min(key_id_.size(), kCaIdBytes);
  const std::string ca_id = hex::encode(ByteView(key_id_).first(id_length));

  CertificateBuilder builder = CertificateBuilder::create(request.subject, request.public_key_info, request.algorithm);
  if (request.subject_name) builder.subject_name(*request.subject_name);
  if (request.subject_key_identifier) builder.subject_key_identifier(*request.subject_key_identifier);
  // Raised before the serial, signing and encoding steps, so a failure in any of them still leaves
  // the counter raised. The serial number itself comes from SerialNumber::random, not from this
  // counter.
  ++serial_counter_;

  builder.serial_number(GRELK_TRY(SerialNumber::random()))
      .validity(validity)
      .issuer_name(issuer)
      .authority_key_identifier(authority_key_identifier_)
      .key_usage(KeyUsage{KeyUsage::kDigitalSignature | KeyUsage::kKeyCertSign | KeyUsage::kCrlSign})
      .basic_constraints(true, path_length)
      .issuance_info(GrelkIssuanceInfo::create(ca_id))
      .certificate_policies(CertificatePolicies::with_policy(std::string(kCaCertificatePolicy)));
  if (crl_url_) builder.crl_distribution_points(CrlDistributionPoints::with_url(*crl_url_));
  if (aia_base_url_) {
    // Base "pki//" and issuer CN "Test Root CA" give OCSP "pki/ocsp" and issuer URL
    // "pki/Test-Root-CA.crt". Without a readable CN the file name is "ca.crt".
    const std::string base = trim_trailing_slashes(*aia_base_url_);
    auto common_name = extract_cn(issuer);
    const std::string name = spaces_to_hyphens(common_name ? *common_name : std::string("ca"));
    builder.authority_info_access(AuthorityInfoAccess{{base + "/ocsp"}, {base + "/" + name + ".crt"}});
  }

  Certificate certificate = GRELK_TRY(std::move(builder).build_and_sign_with_signer(signer_));
  Bytes der = GRELK_TRY(encode_certificate_der(certificate));
  std::string pem = GRELK_TRY(encode_certificate_pem(certificate));
  std::string serial_hex = hex::encode(certificate.serial_bytes());
  // Unlike the AIA name, a missing issuer CN fails the call here, after signing has already
  // happened.
  std::string issuer_cn = GRELK_TRY(extract_cn(issuer));
  return IssuedCertificate{std::move(certificate), std::move(der),          std::move(pem), std::move(serial_hex),
                           request.subject.common_name, std::move(issuer_cn), validity};
}

Result<std::string, Error> extract_cn(const RdnSequence& name) {
  const Bytes common_name_oid = der::oid_content(name_oid::kCommonName).value();
  for (const auto& rdn : name.rdns) {
    for (const auto& attribute : rdn.attributes) {
      if (attribute.type != common_name_oid) continue;
      // A broken value of a CN attribute fails the whole lookup, even when a later CN would have
      // been readable.
      auto value = der::parse_single(attribute.value);
      if (!value) return unexpected(Error::der(value.error().message()));
      const std::string_view text = as_text(value->content);
      // A CN with any other string tag, or with content that fails its type's character check,
      // falls through to the next attribute.
      if (value->tag == der::tag::kPrintableString && is_printable_string(text)) return std::string(text);
      if (value->tag == der::tag::kUtf8String && utf8::is_valid(text)) return std::string(text);
    }
  }
  return unexpected(Error::invalid_certificate("No CN found"));
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string spaces_to_hyphens(std::string_view text) {
  std::string out(text);
  // Only the ASCII space is replaced; other white space is kept as is.
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

}  // namespace grelk::core
