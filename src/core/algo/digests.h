#pragma once
// The hashes of the key kinds, fetched from OpenSSL once per process: an
// implicit fetch on every signature costs measurable time.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

const EVP_MD* sha256();
const EVP_MD* sha384();

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The SHA-256 of `data`, written into `out` (which may be wiped memory, for a
// digest that is a key), by the library context current at the call. A
// digest OpenSSL could not compute is an error, never whatever `out` held.
Result<void, Error> sha256_into(ByteView data, std::span<std::uint8_t, kSha256Size> out);
// The same over the pieces joined, without joining them.
Result<void, Error> sha256_into(std::span<const ByteView> pieces, std::span<std::uint8_t, kSha256Size> out);

}  // namespace grelk::core
