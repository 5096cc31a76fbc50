#pragma once
// What an approver signs and how the approver's key is named in the file.

#include <array>
#include <cstdint>

#include "ceremony/format.h"
#include "core/bytes.h"
#include "core/result.h"

namespace grelk::ceremony {

// The 48 bytes every approver of a ceremony signs: the 16 bytes of the
// ceremony id, then the SHA-256 of the encrypted payload. A file whose id or
// payload changed no longer matches an approval made before.
// Error: Crypto when the digest cannot be computed.
Result<std::array<std::uint8_t, 48>, Error> approval_message(const CeremonyFile& file);

// The first 16 bytes of the SHA-256 of the whole DER SubjectPublicKeyInfo.
Result<KeyId, Error> approval_key_id(ByteView subject_public_key_info);

}  // namespace grelk::ceremony
