#pragma once
// The embedded signed certificate timestamp list (RFC 6962 3.3): version 1
// SCTs in their TLS encoding, inside an OCTET STRING.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// The TLS encodings carry two-byte lengths: a field, an SCT or a list of
// 65,536 bytes or more fails with Error::Encoding instead of being written
// with a truncated length.

struct DigitallySigned {
  // TLS SignatureAlgorithm codes (RFC 5246); the hash is always SHA-256.
  static constexpr std::uint8_t kRsa = 1;
  static constexpr std::uint8_t kEcdsa = 3;

  std::uint8_t signature_algorithm = kEcdsa;
  Bytes signature;

  // hash 04, signature algorithm, two-byte length, signature.
  Result<Bytes, Error> encode() const;
};

struct Sct {
  std::array<std::uint8_t, 32> log_id{};  // SHA-256 of the log's public key
  std::uint64_t timestamp = 0;            // milliseconds since the UNIX epoch
  Bytes extensions;
  DigitallySigned signature;

  // version 00, log id, timestamp, extensions with their length, signature.
  Result<Bytes, Error> encode() const;
};

struct SctList {
  static constexpr std::string_view kOid = "1.3.6.1.4.1.11129.2.4.2";
  static constexpr bool kCritical = false;

  std::vector<Sct> scts;

  // SignedCertificateTimestampList: each SCT behind its two-byte length, all
  // behind one more.
  Result<Bytes, Error> encode_tls() const;
  // OCTET STRING of the TLS list; the certificate's extnValue wraps it again.
  Result<Bytes, Error> to_der() const;
};

}  // namespace grelk::core
