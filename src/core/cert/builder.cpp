/*
 * Assembles and signs X.509 v3 certificates by hand with the DER writer, and codes finished
 * certificates to and from DER and PEM. build_extensions turns the builder's optional fields into
 * an ordered list of extensions. build_tbs wraps that list, the names, validity, serial and public
 * key into a TBSCertificate, and sign_with signs those bytes through a callback and lets
 * Certificate::from_der read back the whole. The two public signing entry points differ only in
 * where the signature and its algorithm come from. Serial number and default validity are drawn
 * inside build_tbs, so each build gets fresh ones unless they were set.
 */
#include "core/cert/builder.h"

#include "core/ca/signer.h"
#include "core/cert/csr.h"
#include "core/cert/extensions/basic_constraints.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/cert/extensions/no_rev_avail.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"
#include "core/memory_told.h"

namespace grelk::core {
namespace {

// The DER codec refuses values of 2^28 bytes and more; so do we, rather than
// write a certificate nobody can read back.
constexpr std::size_t kMaxValueLength = std::size_t{1} << 28;

// X.509 numbers v3 as the INTEGER 2 inside the explicit [0] field; these bytes open every
// TBSCertificate that build_tbs writes.
constexpr std::uint8_t kVersion3[] = {0xa0, 0x03, der::tag::kInteger, 0x01, 0x02};
// Written only for critical extensions, because DER leaves out a BOOLEAN equal to its default
// FALSE.
constexpr std::uint8_t kCriticalTrue[] = {der::tag::kBoolean, 0x01, 0xff};

// Size-checks one extension value: 2^28 - 1 bytes passes, while 2^28 bytes fails with an Encoding
// error naming the OID and the size.
Result<CertificateExtension, Error> make_extension(std::string_view oid, bool critical, Bytes value) {
  if (value.size() >= kMaxValueLength) {
    return unexpected(Error::encoding("extension " + std::string(oid) + ": value of " +
                                      std::to_string(value.size()) + " bytes exceeds the DER length limit"));
  }
  return CertificateExtension{std::string(oid), critical, std::move(value)};
}

// True only when the subject record has no attribute at all; build_extensions uses it to make
// subjectAltName critical.
bool is_empty_record(const DistinguishedName& name) {
  return name.common_name.empty() && name.domain_components.empty() && !name.country && !name.state &&
         !name.locality && !name.organization && !name.organizational_unit && !name.serial_number &&
         !name.email && !name.user_id;
}

// Writes the [3] EXPLICIT wrapper, the SEQUENCE OF Extension, and for each extension a SEQUENCE of
// OID, optional critical flag and OCTET STRING. Every begin is closed by the matching end in
// reverse order, so the lengths nest.
void write_extensions(der::Writer& out, const std::vector<CertificateExtension>& extensions) {
  out.begin(der::tag::context(3, true));
  out.begin(der::tag::kSequence);
  for (const auto& extension : extensions) {
    out.begin(der::tag::kSequence);
    out.raw(der::oid_literal(extension.oid));
    if (extension.critical) out.raw(kCriticalTrue);
    out.tlv(der::tag::kOctetString, extension.value);
    out.end();
  }
  out.end();
  out.end();
}

}  // namespace

CertificateBuilder CertificateBuilder::create(DistinguishedName subject, Bytes public_key_der,
                                              AlgorithmId algorithm) {
  // No checks are made here: the name, key bytes and algorithm are kept as given, and any errors
  // surface only when signing.
  return CertificateBuilder(std::move(subject), std::move(public_key_der), algorithm);
}

CertificateBuilder& CertificateBuilder::basic_constraints(bool ca, std::optional<std::uint8_t> path_length) & {
  // Replaces any earlier setting; the extension itself is encoded only in build_extensions.
  basic_constraints_ = BasicConstraintsValue{ca, path_length};
  return *this;
}

Result<std::vector<CertificateExtension>, Error> CertificateBuilder::build_extensions(
    ByteView public_key_info) const {
  std::vector<CertificateExtension> list;
  // Each value goes through make_extension's size check, and the first failing step returns its
  // error with the list discarded.
  auto add = [&](std::string_view oid, bool critical, Bytes value) -> Result<void, Error> {
    list.push_back(GRELK_TRY(make_extension(oid, critical, std::move(value))));
    return {};
  };

  // The order of these blocks is the order of the extensions in the certificate.
  if (basic_constraints_) {
    const BasicConstraints value{basic_constraints_->ca, basic_constraints_->path_length};
    GRELK_TRY_VOID(add(BasicConstraints::kOid, value.critical(), value.to_der()));
  }
  if (key_usage_) GRELK_TRY_VOID(add(KeyUsage::kOid, KeyUsage::kCritical, key_usage_->to_der()));
  if (extended_key_usage_) {
    // RFC 3161 2.3: a time-stamping unit's certificate has timeStamping as its
    // only purpose and the extension MUST be critical; verifiers refuse it as
    // a TSA certificate otherwise. Every other purpose list stays non-critical.
    const bool time_stamping_only =
        extended_key_usage_->purposes == ExtendedKeyUsage::time_stamping().purposes;
    // The purposes must equal the timeStamping list exactly: a list holding timeStamping and
    // serverAuth, say, keeps the default criticality.
    GRELK_TRY_VOID(add(ExtendedKeyUsage::kOid, ExtendedKeyUsage::kCritical || time_stamping_only,
                       GRELK_TRY(extended_key_usage_->to_der())));
  }
  if (include_subject_key_identifier_ || include_authority_key_identifier_) {
    // Computed once and shared: the SKI written here is the same value the AKI falls back to.
    const SubjectKeyIdentifier own = subject_key_identifier_ ? SubjectKeyIdentifier{*subject_key_identifier_}
                                                             : SubjectKeyIdentifier::from_public_key(public_key_info);
    if (include_subject_key_identifier_) {
      GRELK_TRY_VOID(add(SubjectKeyIdentifier::kOid, SubjectKeyIdentifier::kCritical, own.to_der()));
    }
    if (include_authority_key_identifier_) {
      // With no issuer identifier set, a self-signed certificate gets an AKI equal to its own SKI.
      const AuthorityKeyIdentifier authority{authority_key_identifier_.value_or(own.id)};
      GRELK_TRY_VOID(add(AuthorityKeyIdentifier::kOid, AuthorityKeyIdentifier::kCritical, authority.to_der()));
    }
  }
  if (subject_alt_name_) {
    // A certificate whose subject is empty names its subject only here, and
    // RFC 5280 4.2.1.6 then requires the extension to be critical.
    GRELK_TRY_VOID(add(SubjectAltName::kOid, is_empty_record(subject_), GRELK_TRY(subject_alt_name_->to_der())));
  }
  if (issuer_alt_name_) {
    GRELK_TRY_VOID(add(SubjectAltName::kIssuerAltNameOid, false, GRELK_TRY(issuer_alt_name_->to_der())));
  }
  if (crl_distribution_points_) {
    GRELK_TRY_VOID(add(CrlDistributionPoints::kOid, CrlDistributionPoints::kCritical,
                       GRELK_TRY(crl_distribution_points_->to_der())));
  }
  if (freshest_crl_) {
    GRELK_TRY_VOID(
        add(CrlDistributionPoints::kFreshestCrlOid, CrlDistributionPoints::kCritical, GRELK_TRY(freshest_crl_->to_der())));
  }
  if (authority_info_access_) {
    GRELK_TRY_VOID(add(AuthorityInfoAccess::kOid, AuthorityInfoAccess::kCritical,
                       GRELK_TRY(authority_info_access_->to_der())));
  }
  if (subject_information_access_) {
    GRELK_TRY_VOID(add(SubjectInformationAccess::kOid, SubjectInformationAccess::kCritical,
                       GRELK_TRY(subject_information_access_->to_der())));
  }
  if (certificate_policies_) {
    GRELK_TRY_VOID(add(CertificatePolicies::kOid, CertificatePolicies::kCritical,
                       GRELK_TRY(certificate_policies_->to_der())));
  }
  if (issuance_info_) {
    GRELK_TRY_VOID(add(GrelkIssuanceInfo::kOid, GrelkIssuanceInfo::kCritical, GRELK_TRY(issuance_info_->to_der())));
  }
  if (no_rev_avail_) GRELK_TRY_VOID(add(NoRevAvail::kOid, NoRevAvail::kCritical, NoRevAvail::to_der()));
  if (ocsp_no_check_) {
    GRELK_TRY_VOID(add(NoRevAvail::kOcspNoCheckOid, NoRevAvail::kOcspNoCheckCritical, NoRevAvail::to_der()));
  }
  if (tls_feature_) GRELK_TRY_VOID(add(TlsFeature::kOid, TlsFeature::kCritical, tls_feature_->to_der()));
  if (inhibit_any_policy_) {
    GRELK_TRY_VOID(add(InhibitAnyPolicy::kOid, InhibitAnyPolicy::kCritical, inhibit_any_policy_->to_der()));
  }
  if (policy_mappings_) {
    GRELK_TRY_VOID(add(PolicyMappings::kOid, PolicyMappings::kCritical, GRELK_TRY(policy_mappings_->to_der())));
  }
  if (name_constraints_) {
    GRELK_TRY_VOID(add(NameConstraints::kOid, NameConstraints::kCritical, GRELK_TRY(name_constraints_->to_der())));
  }
  if (policy_constraints_) {
    GRELK_TRY_VOID(add(PolicyConstraints::kOid, PolicyConstraints::kCritical, policy_constraints_->to_der()));
  }
  // The SCT list encoder returns an OCTET STRING already; wrapping it again
  // in extnValue is what RFC 6962 3.3 asks for.
  if (sct_list_) GRELK_TRY_VOID(add(SctList::kOid, SctList::kCritical, GRELK_TRY(sct_list_->to_der())));
  if (cms_content_constraints_) {
    GRELK_TRY_VOID(add(CmsContentConstraints::kOid, CmsContentConstraints::kCritical,
                       GRELK_TRY(cms_content_constraints_->to_der())));
  }
  if (qc_statements_) {
    GRELK_TRY_VOID(add(QcStatements::kOid, QcStatements::kCritical, GRELK_TRY(qc_statements_->to_der())));
  }
  if (smime_capabilities_) {
    GRELK_TRY_VOID(add(SmimeCapabilities::kOid, SmimeCapabilities::kCritical, smime_capabilities_->to_der()));
  }
  return list;
}

Result<CertificateBuilder::SignedPart, Error> CertificateBuilder::build_tbs(AlgorithmId signing_algorithm) const {
  // An unset validity is drawn at each call, one year from now.
  const Validity validity = validity_ ? *validity_ : GRELK_TRY(Validity::years_from_now(1));
  // Equal times fail too: notBefore must be strictly earlier than notAfter.
  if (!(validity.not_before < validity.not_after)) {
    return unexpected(Error::encoding("Certificate validity: notBefore (" + display_text(validity.not_before) +
                                      ") must be before notAfter (" + display_text(validity.not_after) +
                                      ") (RFC 5280 \u00a74.1.2.5)"));
  }
  // A ready-made subject Name wins over the record; only the record can fail to convert.
  const Bytes subject = subject_name_ ? subject_name_->to_der() : GRELK_TRY(subject_.to_name()).to_der();
  Bytes issuer;
  if (issuer_name_) {
    issuer = issuer_name_->to_der();
  } else if (issuer_) {
    issuer = GRELK_TRY(issuer_->to_name()).to_der();
  } else {
    // With no issuer given, the certificate is self-issued and its issuer bytes are identical to
    // the subject's.
    issuer = subject;
  }
  // The key is re-encoded before use, and the SKI is computed from these re-encoded bytes, not
  // from the caller's.
  const Bytes public_key_info = GRELK_TRY(reencode_public_key_info(public_key_der_));
  const auto extensions = GRELK_TRY(build_extensions(public_key_info));
  const Bytes not_before = GRELK_TRY(datetime_to_time(validity.not_before));
  const Bytes not_after = GRELK_TRY(datetime_to_time(validity.not_after));
  // An unset serial is drawn at random on each call.
  const SerialNumber serial = serial_number_ ? *serial_number_ : GRELK_TRY(SerialNumber::random());
  const Bytes serial_der = GRELK_TRY(serial.to_der());
  // The signing key's kind, not the builder's own `algorithm_`.
  Bytes signature_algorithm = GRELK_TRY(signature_algorithm_identifier(signing_algorithm)).to_der();

  der::Writer out;
  out.reserve(1024 + public_key_info.size() + subject.size() + issuer.size());
  // The field order follows the RFC 5280 TBSCertificate: version, serial, signature algorithm,
  // issuer, validity, subject, key, extensions.
  out.begin(der::tag::kSequence);
  out.raw(kVersion3);
  out.raw(serial_der);
  out.raw(signature_algorithm);
  out.raw(issuer);
  out.begin(der::tag::kSequence);
  out.raw(not_before);
  out.raw(not_after);
  out.end();
  out.raw(subject);
  out.raw(public_key_info);
  // An empty list leaves the field out; the version stays 3 (RFC 5280 allows it).
  if (!extensions.empty()) write_extensions(out, extensions);
  out.end();
  // The algorithm bytes go back with the TBS because the outer Certificate repeats them after it.
  return SignedPart{out.take(), std::move(signature_algorithm)};
}

template <typename Sign>
Result<Certificate, Error> CertificateBuilder::sign_with(AlgorithmId signing_algorithm, const Sign& sign) {
  // The builder is used up whatever the outcome.
  CertificateBuilder self = std::move(*this);
  // The serial's random draw and the reading back of the result go through
  // OpenSSL too.
  return told_out_of_memory([&]() -> Result<Certificate, Error> {
    // Builds from the moved-out copy, so nothing read here depends on the caller's object.
    const auto [tbs, signature_algorithm] = GRELK_TRY(self.build_tbs(signing_algorithm));
    // A signing error ends the build before any outer structure is written.
    const Bytes signature = GRELK_TRY(sign(tbs));
    der::Writer out;
    // The spare 16 bytes cover the headers of the outer SEQUENCE and of the BIT STRING.
    out.reserve(tbs.size() + signature_algorithm.size() + signature.size() + 16);
    // A Certificate is the SEQUENCE of the TBS, the same AlgorithmIdentifier again, and the
    // signature as a BIT STRING.
    out.begin(der::tag::kSequence);
    out.raw(tbs);
    out.raw(signature_algorithm);
    out.raw(der::bit_string(signature));
    out.end();
    // Because the result is parsed back, a certificate that does not read back is returned as an
    // error rather than as bytes.
    return Certificate::from_der(out.take());
  });
}

Result<Certificate, Error> CertificateBuilder::build_and_sign(const SigningAlgorithm& key) && {
  // The key's algorithm_id names the signature algorithm in the TBS, so the TBS always names the
  // algorithm of the key that signs.
  return sign_with(key.algorithm_id(), [&](ByteView tbs) { return key.sign(tbs); });
}

Result<Certificate, Error> CertificateBuilder::build_and_sign_with_signer(const Signer& signer) && {
  // The TBS names whatever algorithm the signer was created with; a software key of another kind
  // then fails in sign, as the signer tests show.
  return sign_with(signer.algorithm(), [&](ByteView tbs) { return signer.sign(tbs); });
}

Result<Bytes, Error> encode_certificate_der(const Certificate& certificate) { return certificate.der(); }

Result<std::string, Error> encode_certificate_pem(const Certificate& certificate) {
  const Bytes der = GRELK_TRY(encode_certificate_der(certificate));
  return pem::encode("CERTIFICATE", der, pem::LineStyle::kCertificate);
}

Result<Certificate, Error> parse_certificate_pem(std::string_view text) {
  pem::ParseResult parsed = pem::parse(text);
  // Any parser error fails the whole text, even when blocks were found.
  if (!parsed.error.empty()) return unexpected(Error::decoding("PEM parse: " + parsed.error));
  if (parsed.blocks.empty()) return unexpected(Error::decoding("PEM parse: no PEM block found"));
  // Only the first block is looked at; a first block with another label fails even if a
  // CERTIFICATE follows it.
  const pem::Block& block = parsed.blocks.front();
  if (block.label != "CERTIFICATE") return unexpected(Error::decoding("Expected CERTIFICATE, got " + block.label));
  return Certificate::from_der(block.der);
}

}  // namespace grelk::core
