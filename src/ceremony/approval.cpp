/*
 * Derives, with SHA-256, the message an approver signs and the short id that names an approver's
 * key.
 */
#include "ceremony/approval.h"

#include <algorithm>

#include "core/algo/digests.h"

namespace grelk::ceremony {
namespace {

Result<core::Sha256Digest, Error> sha256_of(ByteView data) {
  core::Sha256Digest digest{};
  if (!core::sha256_into(data, digest)) return unexpected(Error::crypto("SHA-256 failed"));
  return digest;
}

}  // namespace

Result<std::array<std::uint8_t, 48>, Error> approval_message(const CeremonyFile& file) {
  std::array<std::uint8_t, 48> message{};
  const auto digest = GRELK_TRY(sha256_of(file.encrypted_payload));
  // Bytes 0 to 15 take the ceremony id and bytes 16 to 47 the 32-byte digest. Only the payload is
  // hashed, so the other header fields and the approvals do not change the message.
  std::copy(file.header.ceremony_id.begin(), file.header.ceremony_id.end(), message.begin());
  std::copy(digest.begin(), digest.end(), message.begin() + 16);
  return message;
}

Result<KeyId, Error> approval_key_id(ByteView subject_public_key_info) {
  const auto digest = GRELK_TRY(sha256_of(subject_public_key_info));
  KeyId id{};
  // Keeps the first 16 of the digest's 32 bytes.
  std::copy(digest.begin(), digest.begin() + 16, id.begin());
  return id;
}

}  // namespace grelk::ceremony
