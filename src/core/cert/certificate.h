#pragma once
// A decoded X.509 certificate: the DER exactly as built or received, beside
// OpenSSL's parsed view of it. Copies share the parsed object (it is never
// changed after decoding), so passing certificates around is cheap.
//
// The field accessors read the DER with our own reader, so names and public
// keys come back as the exact bytes of the certificate, not re-encoded.

#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/cert/name.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time/date_time.h"

namespace grelk::core {

class Certificate {
 public:
  // Exactly one DER Certificate: bytes after it are refused. Failures are
  // Error::Decoding with the codec's text ("kind at DER byte N" for framing
  // faults, OpenSSL's text for the rest).
  static Result<Certificate, Error> from_der(ByteView der);

  const Bytes& der() const { return der_; }
  const X509* native() const { return x509_.get(); }

  // The serial number INTEGER's content bytes as written.
  ByteView serial_bytes() const;
  // Issuer and subject Name, and SubjectPublicKeyInfo, as their complete DER.
  ByteView issuer_der() const;
  ByteView subject_der() const;
  ByteView public_key_info_der() const;
  Result<RdnSequence, Error> subject() const { return RdnSequence::from_der(subject_der()); }

  UtcDateTime not_before() const { return not_before_; }
  UtcDateTime not_after() const { return not_after_; }

  // The subjectKeyIdentifier extension's key identifier, when present.
  std::optional<Bytes> subject_key_identifier() const;

  bool operator==(const Certificate& other) const { return der_ == other.der_; }

 private:
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  Certificate() = default;
  ByteView slice(Span span) const { return ByteView(der_).subspan(span.offset, span.length); }

  Bytes der_;
  std::shared_ptr<X509> x509_;
  Span serial_;
  Span issuer_;
  Span subject_;
  Span public_key_info_;
  UtcDateTime not_before_;
  UtcDateTime not_after_;
};

// The content octets of a DER Certificate's serialNumber INTEGER, found by
// walking the TBSCertificate up to it with our own reader: no OpenSSL parse
// (which decodes the public key as well), for reading the serials of many
// stored certificates. Error::Decoding ("kind at DER byte N") when the bytes
// are not one DER value whose TBSCertificate reaches an INTEGER serial.
Result<ByteView, Error> certificate_serial(ByteView der);
// The same from the first bytes alone of a DER certificate of `size` bytes,
// the outer SEQUENCE's length checked against `size`: when the serial is
// within them, it is the serial the whole DER gives. Error::Decoding when
// they do not reach the end of the serial, or for damage before it; only
// the whole DER tells those apart.
Result<ByteView, Error> certificate_serial(ByteView first_bytes, std::size_t size);

// A DER SubjectPublicKeyInfo decoded and encoded again: the subject key as a
// certificate or request carries it. Error::Decoding "SPKI decode: {}" with
// the reader's text when it is not one well-formed SubjectPublicKeyInfo.
Result<Bytes, Error> reencode_public_key_info(ByteView der);

}  // namespace grelk::core
