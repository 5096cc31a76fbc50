#include "core/cert/extensions/key_identifier.h"

#include <openssl/evp.h>

#include <new>

#include "core/der/writer.h"

namespace grelk::core {
namespace {

constexpr std::size_t kKeyIdLength = 20;

}  // namespace

SubjectKeyIdentifier SubjectKeyIdentifier::from_public_key(ByteView public_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::bad_alloc();
  }
  return {Bytes(digest, digest + kKeyIdLength)};
}

Bytes SubjectKeyIdentifier::to_der() const { return der::tlv(der::tag::kOctetString, id); }

Bytes AuthorityKeyIdentifier::to_der() const {
  return der::tlv(der::tag::kSequence, der::tlv(der::tag::context(0, false), key_id));
}

}  // namespace grelk::core
