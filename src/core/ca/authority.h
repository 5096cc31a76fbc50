#pragma once
// CertificateAuthority: a CA made ready to issue for one command: its
// certificate, the key identifier of its key, the signer that signs for it,
// optional issuing URLs and its issue counter.
//
//   auto ca = CertificateAuthority::load_with_signer(CaKind::Root, der, std::move(signer), counter);
//   auto issued = ca->sign_subordinate_csr(request_der, validity, 0);
//
// Every certificate a CA signs names it by the exact DER bytes of its own
// certificate's subject (a name rebuilt from the record would drop or
// reorder attributes of a CA made elsewhere, and chains would not build), and
// carries as authority key identifier the CA certificate's own
// subjectKeyIdentifier when it has one, so that relying parties find the CA
// certificate however its identifier was computed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/algo/algorithm_id.h"
#include "core/bytes.h"
#include "core/ca/foreign_ca.h"
#include "core/ca/signer.h"
#include "core/cert/certificate.h"
#include "core/cert/name.h"
#include "core/cert/validity.h"
#include "core/error.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

enum class CaKind : std::uint8_t {
  Root = 0,
  Intermediate = 1,
};

// A certificate issued by a CA: a subordinate CA's or a cross-certificate.
struct IssuedCertificate {
  Certificate certificate;
  Bytes certificate_der;
  std::string certificate_pem;
  std::string serial_hex;  // the serial INTEGER's content bytes, lower-case hex
  std::string subject_cn;  // the common name of the subject record
  std::string issuer_cn;   // the first common name of the issuing CA's subject
  Validity validity;
};

// A cross-certificate, and what the foreign certificate says of itself that
// the cross-certificate does not carry over (for the caller to tell).
struct CrossCertificate {
  IssuedCertificate issued;
  ForeignCa foreign;
};

// The policy every subordinate-CA certificate and cross-certificate carries.
inline constexpr std::string_view kCaCertificatePolicy = "1.3.6.1.4.1.32473.1.1.0";

class CertificateAuthority {
 public:
  // A CA with a software signer over the PKCS#8 key, kind Intermediate,
  // counter 0. The key is not parsed here: a wrong key fails its first
  // signature. Errors: Decoding (certificate), those of encode_certificate_pem.
  static Result<CertificateAuthority, Error> load(Bytes certificate_der, SecretBytes pkcs8_der,
                                                  AlgorithmId algorithm);
  // A CA with a ready signer; the algorithm is the signer's.
  static Result<CertificateAuthority, Error> load_with_signer(CaKind kind, Bytes certificate_der, Signer signer,
                                                              std::uint64_t serial_counter);

  CertificateAuthority(CertificateAuthority&&) noexcept = default;
  CertificateAuthority& operator=(CertificateAuthority&&) noexcept = default;

  const Certificate& certificate() const { return certificate_; }
  const Bytes& certificate_der() const { return certificate_der_; }
  const std::string& certificate_pem() const { return certificate_pem_; }
  // First 20 bytes of SHA-256 over the certificate's SubjectPublicKeyInfo.
  const Bytes& key_id() const { return key_id_; }
  // What certificates issued here carry as authority key identifier: the
  // CA certificate's subjectKeyIdentifier, or key_id() when it has none.
  const Bytes& authority_key_identifier() const { return authority_key_identifier_; }
  const Signer& signer() const { return signer_; }
  const std::optional<std::string>& crl_url() const { return crl_url_; }
  const std::optional<std::string>& aia_base_url() const { return aia_base_url_; }
  std::uint64_t serial_counter() const { return serial_counter_; }
  CaKind kind() const { return kind_; }
  AlgorithmId algorithm() const { return algorithm_; }

  // The CRL distribution point and the base of the authority information
  // access URLs that issued certificates carry; unset by default.
  void set_crl_url(std::optional<std::string> url) { crl_url_ = std::move(url); }
  void set_aia_base_url(std::optional<std::string> url) { aia_base_url_ = std::move(url); }

  // Refuses issuing outside the CA certificate's validity, read from the
  // clock once, to the second; both bounds are inclusive.
  // Error::InvalidCertificate with the reason.
  Result<void, Error> check_ca_validity() const;
  Result<void, Error> check_ca_validity_at(UtcDateTime now) const;

  // A CA certificate for the subordinate whose PKCS#10 request this is, after
  // checking the request's self-signature. Only its subject and public key
  // are used. Raises serial_counter by one once the request was accepted.
  Result<IssuedCertificate, Error> sign_subordinate_csr(ByteView request_der, const Validity& validity,
                                                        std::optional<std::uint8_t> path_length);

  // A CA certificate for another CA's existing key, keeping the foreign
  // subject Name exactly and its subjectKeyIdentifier when it has one (the
  // foreign CA's certificates name their issuer by it, so only then do they
  // chain through the cross-certificate). Only a certificate that may sign
  // certificates already is taken (read_foreign_ca: its PolicyViolation);
  // its signature, validity and issuer are not checked otherwise. Raises
  // serial_counter by one once the input was accepted.
  Result<CrossCertificate, Error> cross_certify(ByteView foreign_certificate_der, const Validity& validity,
                                                 std::optional<std::uint8_t> path_length);

 private:
  CertificateAuthority(Certificate certificate, Bytes certificate_der, std::string certificate_pem, Bytes key_id,
                       Signer signer, std::uint64_t serial_counter, CaKind kind, AlgorithmId algorithm);
  static Result<CertificateAuthority, Error> make(CaKind kind, Bytes certificate_der, Signer signer,
                                                  std::uint64_t serial_counter, AlgorithmId algorithm);

  // The subject side of a CA certificate to issue.
  struct CaCertificateRequest {
    DistinguishedName subject;                // the record; also what subject_cn is taken from
    std::optional<RdnSequence> subject_name;  // written instead of the record when set
    Bytes public_key_info;                    // DER SubjectPublicKeyInfo
    std::optional<Bytes> subject_key_identifier;  // kept as published; unset, computed
    AlgorithmId algorithm;                    // recorded in the builder only
  };
  // What both issuing operations share once the subject is known: the CA
  // profile, the signature and the result record.
  Result<IssuedCertificate, Error> issue_ca_certificate(const CaCertificateRequest& request,
                                                        const Validity& validity,
                                                        std::optional<std::uint8_t> path_length);

  Certificate certificate_;
  Bytes certificate_der_;
  std::string certificate_pem_;
  Bytes key_id_;
  Bytes authority_key_identifier_;
  Signer signer_;
  std::optional<std::string> crl_url_;
  std::optional<std::string> aia_base_url_;
  std::uint64_t serial_counter_ = 0;
  CaKind kind_ = CaKind::Intermediate;
  AlgorithmId algorithm_;
};

// Refuses issuing under a CA certificate outside its validity at `now`, to
// the second; both bounds are inclusive. Error::InvalidCertificate "CA
// certificate is not yet valid (notBefore is in the future)" or "CA
// certificate has expired — cannot issue certificates".
Result<void, Error> check_issuing_validity(const Certificate& ca_certificate, UtcDateTime now);

// The first common name of a Name that reads as a PrintableString or a
// UTF8String; other string types are skipped. Error::InvalidCertificate
// "No CN found" when there is none, Error::Der for a broken value.
Result<std::string, Error> extract_cn(const RdnSequence& name);

// Issuing-URL text rules: every trailing "/" removed; every space made "-".
std::string trim_trailing_slashes(std::string_view text);
std::string spaces_to_hyphens(std::string_view text);

}  // namespace grelk::core
