#pragma once
// The subjectKeyIdentifier and authorityKeyIdentifier extensions
// (RFC 5280 4.2.1.1, 4.2.1.2).

#include <string_view>

#include "core/bytes.h"

namespace grelk::core {

struct SubjectKeyIdentifier {
  static constexpr std::string_view kOid = "2.5.29.14";
  static constexpr bool kCritical = false;

  Bytes id;

  // The first 20 bytes of SHA-256 over the given bytes. Every key identifier
  // of the system is taken over the complete DER SubjectPublicKeyInfo (not
  // its BIT STRING alone), so callers pass the whole structure.
  static SubjectKeyIdentifier from_public_key(ByteView public_key);

  // OCTET STRING holding the identifier.
  Bytes to_der() const;
};

// The authorityKeyIdentifier value holding only keyIdentifier [0]: no
// authorityCertIssuer and no serial number are written.
struct AuthorityKeyIdentifier {
  static constexpr std::string_view kOid = "2.5.29.35";
  static constexpr bool kCritical = false;

  Bytes key_id;

  Bytes to_der() const;
};

}  // namespace grelk::core
