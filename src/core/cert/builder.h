#pragma once
// CertificateBuilder: the one way the system makes X.509 v3 certificates.
//
//   auto certificate = CertificateBuilder::create(subject, key.public_key_der().value(), key.algorithm_id())
//                          .basic_constraints(true, 0)
//                          .key_usage(KeyUsage{KeyUsage::kKeyCertSign | KeyUsage::kCrlSign})
//                          .build_and_sign(key.algorithm());
//
// The TBSCertificate and every extension value are written with our own DER
// writer; OpenSSL only parses the signed result. Setters work on a named
// builder (`b.key_usage(k);`) and on a temporary in a chain. Signing consumes
// the builder whether it succeeds or not.
//
// Certificates and their PEM form are also coded here: DER out, PEM out
// (every line ending in CR LF), PEM in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/algo/algorithm_id.h"
#include "core/algo/signing_algorithm.h"
#include "core/bytes.h"
#include "core/cert/certificate.h"
#include "core/cert/extensions/alt_name.h"
#include "core/cert/extensions/cms_content_constraints.h"
#include "core/cert/extensions/crl_distribution.h"
#include "core/cert/extensions/extended_key_usage.h"
#include "core/cert/extensions/info_access.h"
#include "core/cert/extensions/issuance_info.h"
#include "core/cert/extensions/key_usage.h"
#include "core/cert/extensions/name_constraints.h"
#include "core/cert/extensions/policies.h"
#include "core/cert/extensions/qc_statements.h"
#include "core/cert/extensions/sct.h"
#include "core/cert/extensions/smime_capabilities.h"
#include "core/cert/extensions/tls_feature.h"
#include "core/cert/name.h"
#include "core/cert/serial.h"
#include "core/cert/validity.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

class Signer;

// One entry of a certificate's extension list.
struct CertificateExtension {
  std::string oid;  // dotted
  bool critical = false;
  Bytes value;      // the extnValue content

  bool operator==(const CertificateExtension&) const = default;
};

// Each setter comes in two forms: on a named builder it changes it in place,
// on a temporary it hands the builder on by value so calls chain.
#define GRELK_CERTIFICATE_BUILDER_SETTER(name, type)                                   \
  CertificateBuilder& name(type value)& {                                              \
    name##_ = std::move(value);                                                        \
    return *this;                                                                      \
  }                                                                                    \
  CertificateBuilder name(type value)&& { return std::move(this->name(std::move(value))); }

class CertificateBuilder {
 public:
  // The builder of a certificate for `subject` and the DER SubjectPublicKeyInfo
  // `public_key_der`. The serial number (20 random bytes) and the validity
  // (one year from 300 seconds before now) are drawn when the certificate is
  // signed, unless set before; `algorithm` is kept only: the signature
  // algorithm always comes from the key that signs.
  static CertificateBuilder create(DistinguishedName subject, Bytes public_key_der, AlgorithmId algorithm);

  GRELK_CERTIFICATE_BUILDER_SETTER(serial_number, SerialNumber)
  GRELK_CERTIFICATE_BUILDER_SETTER(validity, Validity)
  // The issuer as a name record; unset, the issuer is the subject name.
  GRELK_CERTIFICATE_BUILDER_SETTER(issuer, DistinguishedName)
  // The issuer as a ready-made Name, written byte for byte (a CA's own
  // subject copied from its certificate). Takes precedence over `issuer`.
  GRELK_CERTIFICATE_BUILDER_SETTER(issuer_name, RdnSequence)
  // A ready-made subject Name written instead of the record (and copied into
  // the issuer when no issuer is set).
  GRELK_CERTIFICATE_BUILDER_SETTER(subject_name, RdnSequence)
  GRELK_CERTIFICATE_BUILDER_SETTER(key_usage, KeyUsage)
  GRELK_CERTIFICATE_BUILDER_SETTER(extended_key_usage, ExtendedKeyUsage)
  GRELK_CERTIFICATE_BUILDER_SETTER(include_subject_key_identifier, bool)
  // The certificate's own key identifier as another issuer already published
  // it (a cross-certified CA's); unset, it is computed from the key.
  GRELK_CERTIFICATE_BUILDER_SETTER(subject_key_identifier, Bytes)
  GRELK_CERTIFICATE_BUILDER_SETTER(include_authority_key_identifier, bool)
  // The issuer's key identifier; unset, the certificate's own key identifier
  // is written, which names the right key only for a self-signed certificate.
  GRELK_CERTIFICATE_BUILDER_SETTER(authority_key_identifier, Bytes)
  GRELK_CERTIFICATE_BUILDER_SETTER(subject_alt_name, SubjectAltName)
  GRELK_CERTIFICATE_BUILDER_SETTER(issuer_alt_name, SubjectAltName)
  GRELK_CERTIFICATE_BUILDER_SETTER(crl_distribution_points, CrlDistributionPoints)
  GRELK_CERTIFICATE_BUILDER_SETTER(freshest_crl, CrlDistributionPoints)
  GRELK_CERTIFICATE_BUILDER_SETTER(authority_info_access, AuthorityInfoAccess)
  GRELK_CERTIFICATE_BUILDER_SETTER(subject_information_access, SubjectInformationAccess)
  GRELK_CERTIFICATE_BUILDER_SETTER(certificate_policies, CertificatePolicies)
  GRELK_CERTIFICATE_BUILDER_SETTER(issuance_info, GrelkIssuanceInfo)
  GRELK_CERTIFICATE_BUILDER_SETTER(no_rev_avail, bool)
  GRELK_CERTIFICATE_BUILDER_SETTER(ocsp_no_check, bool)
  GRELK_CERTIFICATE_BUILDER_SETTER(tls_feature, TlsFeature)
  GRELK_CERTIFICATE_BUILDER_SETTER(inhibit_any_policy, InhibitAnyPolicy)
  GRELK_CERTIFICATE_BUILDER_SETTER(policy_mappings, PolicyMappings)
  GRELK_CERTIFICATE_BUILDER_SETTER(name_constraints, NameConstraints)
  GRELK_CERTIFICATE_BUILDER_SETTER(policy_constraints, PolicyConstraints)
  GRELK_CERTIFICATE_BUILDER_SETTER(sct_list, SctList)
  GRELK_CERTIFICATE_BUILDER_SETTER(cms_content_constraints, CmsContentConstraints)
  GRELK_CERTIFICATE_BUILDER_SETTER(qc_statements, QcStatements)
  GRELK_CERTIFICATE_BUILDER_SETTER(smime_capabilities, SmimeCapabilities)

  // basicConstraints: the CA flag and an optional path length.
  CertificateBuilder& basic_constraints(bool ca, std::optional<std::uint8_t> path_length) &;
  CertificateBuilder basic_constraints(bool ca, std::optional<std::uint8_t> path_length) && {
    return std::move(this->basic_constraints(ca, path_length));
  }

  // The extensions in their fixed order with their fixed criticality, for the
  // given (re-encoded) subject SubjectPublicKeyInfo.
  Result<std::vector<CertificateExtension>, Error> build_extensions(ByteView public_key_info) const;

  // Signs with a key; the signature algorithm is the key's.
  Result<Certificate, Error> build_and_sign(const SigningAlgorithm& key) &&;
  // Signs through a CA's signer; the signature algorithm is the signer's.
  Result<Certificate, Error> build_and_sign_with_signer(const Signer& signer) &&;

  AlgorithmId algorithm() const { return algorithm_; }

 private:
  CertificateBuilder(DistinguishedName subject, Bytes public_key_der, AlgorithmId algorithm)
      : subject_(std::move(subject)), public_key_der_(std::move(public_key_der)), algorithm_(algorithm) {}

  struct BasicConstraintsValue {
    bool ca = false;
    std::optional<std::uint8_t> path_length;
  };

  struct SignedPart {
    Bytes tbs;                  // TBSCertificate DER
    Bytes signature_algorithm;  // its AlgorithmIdentifier DER, repeated after it
  };
  // Everything up to the signature, for a signature by a key of that kind.
  Result<SignedPart, Error> build_tbs(AlgorithmId signing_algorithm) const;
  template <typename Sign>
  Result<Certificate, Error> sign_with(AlgorithmId signing_algorithm, const Sign& sign);

  std::optional<SerialNumber> serial_number_;
  std::optional<Validity> validity_;
  DistinguishedName subject_;
  Bytes public_key_der_;
  AlgorithmId algorithm_;
  std::optional<DistinguishedName> issuer_;
  std::optional<RdnSequence> issuer_name_;
  std::optional<RdnSequence> subject_name_;
  std::optional<BasicConstraintsValue> basic_constraints_;
  std::optional<KeyUsage> key_usage_;
  std::optional<ExtendedKeyUsage> extended_key_usage_;
  bool include_subject_key_identifier_ = true;
  std::optional<Bytes> subject_key_identifier_;
  bool include_authority_key_identifier_ = true;
  std::optional<Bytes> authority_key_identifier_;
  std::optional<SubjectAltName> subject_alt_name_;
  std::optional<SubjectAltName> issuer_alt_name_;
  std::optional<CrlDistributionPoints> crl_distribution_points_;
  std::optional<CrlDistributionPoints> freshest_crl_;
  std::optional<AuthorityInfoAccess> authority_info_access_;
  std::optional<SubjectInformationAccess> subject_information_access_;
  std::optional<CertificatePolicies> certificate_policies_;
  std::optional<GrelkIssuanceInfo> issuance_info_;
  bool no_rev_avail_ = false;
  bool ocsp_no_check_ = false;
  std::optional<TlsFeature> tls_feature_;
  std::optional<InhibitAnyPolicy> inhibit_any_policy_;
  std::optional<PolicyMappings> policy_mappings_;
  std::optional<NameConstraints> name_constraints_;
  std::optional<PolicyConstraints> policy_constraints_;
  std::optional<SctList> sct_list_;
  std::optional<CmsContentConstraints> cms_content_constraints_;
  std::optional<QcStatements> qc_statements_;
  std::optional<SmimeCapabilities> smime_capabilities_;
};

#undef GRELK_CERTIFICATE_BUILDER_SETTER

Result<Bytes, Error> encode_certificate_der(const Certificate& certificate);
// PEM labelled CERTIFICATE, every line (the last included) ending in CR LF.
Result<std::string, Error> encode_certificate_pem(const Certificate& certificate);
// The first PEM block, which must be labelled CERTIFICATE; no signature,
// validity or extension check is made.
Result<Certificate, Error> parse_certificate_pem(std::string_view text);

}  // namespace grelk::core
