#pragma once
// A CRL read back: one made elsewhere (an offline root's), decoded with
// OpenSSL and checked against the certificate of the CA said to issue it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/cert/certificate.h"
#include "core/error.h"
#include "core/ossl.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::core::crl {

class Crl {
 public:
  // The first PEM block of the text (any label), which must be exactly one
  // DER CertificateList. Failures are Error::Decoding: "CRL PEM does not
  // decode: ...", "Not a CRL: ...", or a cRLNumber or time that does not
  // decode.
  static Result<Crl, Error> from_pem(std::string_view text);

  const Bytes& der() const { return der_; }
  // The CRL's PEM block exactly as the text gave it, from its BEGIN line
  // through its END line and that line's end: none of the text around it.
  const std::string& pem() const { return pem_; }
  // The cRLNumber; none when the CRL has no such extension.
  std::optional<std::uint64_t> number() const { return number_; }
  // Whole seconds.
  UtcDateTime this_update() const { return this_update_; }
  std::optional<UtcDateTime> next_update() const { return next_update_; }
  std::uint64_t entry_count() const { return entry_count_; }

  // The CRL must name the certificate's subject as its issuer and verify
  // with the certificate's key: Error::InvalidCertificate "CRL issuer does
  // not match the certificate", Error::InvalidSignature "CRL signature does
  // not verify with the certificate".
  Result<void, Error> check_issued_by(const Certificate& issuer) const;

  // True when an entry of the CRL revokes the certificate's serial number
  // (the issuer is not compared: check_issued_by tells whose CRL it is).
  bool lists(const Certificate& certificate) const;

 private:
  Crl() = default;

  Bytes der_;
  std::string pem_;
  ossl::X509Crl crl_;
  std::optional<std::uint64_t> number_;
  UtcDateTime this_update_;
  std::optional<UtcDateTime> next_update_;
  std::uint64_t entry_count_ = 0;
};

}  // namespace grelk::core::crl
