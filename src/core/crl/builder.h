#pragma once
// The CRL encoder: signed X.509 v2 certificate revocation lists (RFC 5280
// section 5), written byte by byte.
//
// One CRL, in this order:
//   CrlBuilder b{...};                                   // fill every field
//   GRELK_TRY_VOID(b.validate());
//   Bytes tbs = GRELK_TRY(b.build_tbs_cert_list_internal(key.algorithm_id(), key));
//   Bytes signature = GRELK_TRY(key.sign(tbs));
//   Bytes der = CrlBuilder::build_certificate_list_for_algorithm(tbs, signature, key.algorithm_id());
//   std::string pem = crl_pem(der);
// (`sign` does the three middle steps.) The encoding steps do not validate
// again: an unvalidated builder is encoded as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/algo/algorithm_id.h"
#include "core/algo/signing_algorithm.h"
#include "core/bytes.h"
#include "core/cert/extensions/der_lengths.h"
#include "core/crl/reason.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::core::crl {

// One revoked certificate.
struct CrlEntry {
  // Content octets of the certificate's serialNumber INTEGER, written
  // unchanged; must pass is_serial_number.
  Bytes serial;
  UtcDateTime revocation_date;
  std::optional<ReasonCode> reason;
  std::optional<UtcDateTime> invalidity_date;
  // DER Name of the certificate's issuer, for indirect CRLs.
  std::optional<Bytes> certificate_issuer;
};

struct CrlBuilder {
  // Number of the issuer's previous CRL, for the increasing-number rule.
  std::optional<std::uint64_t> previous_crl_number;
  // DER Name of the issuer, written as given: the CA certificate's subject
  // bytes, so that relying parties match the CRL to the certificate exactly.
  Bytes issuer;
  // Written in this order; nothing is sorted or de-duplicated.
  std::vector<CrlEntry> entries;
  // keyIdentifier of the authorityKeyIdentifier: the CA certificate's
  // subjectKeyIdentifier when it has one. Absent: derived from the signing key.
  std::optional<Bytes> authority_key_id;
  std::optional<std::string> freshest_crl_url;
  std::uint64_t crl_number = 0;
  UtcDateTime this_update;
  std::optional<UtcDateTime> next_update;
  // Scope of the issuingDistributionPoint; written only when one is set.
  bool only_contains_user_certs = false;
  bool only_contains_ca_certs = false;
  bool indirect_crl = false;

  // The first broken rule as Error::Encoding: the CRL number must grow, the
  // two "only contains" flags exclude each other, thisUpdate may be at most
  // 300 seconds ahead of the clock, nextUpdate must follow thisUpdate in
  // the whole seconds the CRL carries.
  Result<void, Error> validate() const;
  // The same with the clock reading given.
  Result<void, Error> validate_at(const UtcDateTime& now) const;

  // DER TBSCertList signed by a key of kind `algorithm`. The key is used only
  // for the default authority key identifier. Error::Encoding for an entry
  // serial that is no serial number (is_serial_number), an issuer that is not one DER element, or a time whose year
  // cannot be written (outside 0 to 9999); the errors of build_extensions.
  Result<Bytes, Error> build_tbs_cert_list_internal(AlgorithmId algorithm, const SigningAlgorithm& key) const;
  // DER Extensions: cRLNumber, authorityKeyIdentifier, then the scope and
  // freshest-CRL extensions when asked for. Fails for a key without a public
  // key (when no authority_key_id is set) or a freshest-CRL URL that is not
  // IA5 text.
  Result<Bytes, Error> build_extensions(const SigningAlgorithm& key) const;
  // DER CertificateList around a TBSCertList and its signature.
  static Bytes build_certificate_list_for_algorithm(ByteView tbs, ByteView signature, AlgorithmId algorithm);

  // Encodes the TBSCertList, has the key sign it and wraps it: the DER CRL.
  // Does not validate.
  Result<Bytes, Error> sign(const SigningAlgorithm& key) const;
};

// Whether `content` can be the content octets of a serialNumber INTEGER: a
// positive number (RFC 5280 4.1.2.2) in minimal two's-complement form, so no
// leading 00 before a byte below 80. The encoder refuses any other entry
// serial rather than trust its caller: a wrong INTEGER would list another
// certificate, or none.
bool is_serial_number(ByteView content);

// Appends one complete issuingDistributionPoint extension (critical) holding
// only the flags that are set.
void encode_idp_scope_extension(Bytes& out, bool only_contains_user_certs, bool only_contains_ca_certs,
                                bool indirect_crl);
// Appends one complete freshestCRL extension with one URI: the same value a
// certificate's freshestCRL carries. A URL that is not IA5 text (ASCII
// without a zero byte) fails with Error::InvalidCertificate and appends
// nothing.
Result<void, Error> encode_freshest_crl_extension(Bytes& out, std::string_view url);

// DER length octets, the long form with as many bytes as the length needs:
// the routine the certificate extensions use.
using core::encode_length;

// Standard base64 with "=" fill, in lines of 64 characters joined by line
// feeds, without a final line feed.
std::string base64_encode(ByteView bytes);

// "-----BEGIN X509 CRL-----", the base64 lines, "-----END X509 CRL-----";
// lines joined by line feeds, none after the END line.
std::string crl_pem(ByteView der);

}  // namespace grelk::core::crl
