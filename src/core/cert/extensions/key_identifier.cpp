/*
 * Derives subject key identifiers as a 20-byte prefix of a SHA-256 digest and writes both
 * key-identifier extensions as DER. The authority form wraps the bytes in a primitive context tag
 * [0] inside a SEQUENCE.
 */
#include "core/cert/extensions/key_identifier.h"

#include <new>

#include "core/algo/digests.h"
#include "core/der/writer.h"

namespace grelk::core {
namespace {

// 20 of the 32 SHA-256 bytes are kept.
constexpr std::size_t kKeyIdLength = 20;

}  // namespace

SubjectKeyIdentifier SubjectKeyIdentifier::from_public_key(ByteView public_key) {
  Sha256Digest digest{};
  if (!sha256_into(public_key, digest)) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::bad_alloc();
  }
  // Copies bytes 0 to 19 of the digest.
  return {Bytes(digest.begin(), digest.begin() + kKeyIdLength)};
}

Bytes SubjectKeyIdentifier::to_der() const { return der::tlv(der::tag::kOctetString, id); }

Bytes AuthorityKeyIdentifier::to_der() const {
  // context(0, false) is the primitive implicit tag 0x80 holding the raw identifier.
  return der::tlv(der::tag::kSequence, der::tlv(der::tag::context(0, false), key_id));
}

}  // namespace grelk::core
