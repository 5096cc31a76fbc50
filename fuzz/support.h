#pragma once
// What the fuzz targets and the seed writer share: a CA made once per
// process (an ECDSA P-256 key and its self-signed certificate) and the view
// of libFuzzer's input as bytes and as text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/algo/key_pair.h"
#include "core/bytes.h"
#include "core/ca/authority.h"
#include "core/cert/certificate.h"

namespace grelk::fuzz {

inline ByteView bytes_of(const std::uint8_t* data, std::size_t size) { return ByteView(data, size); }
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The process's CA: its key, its certificate ("Grelk Fuzz Root", valid for
// ten years from the first call), and a CA loaded from both.
const core::KeyPair& ca_key();
const core::Certificate& ca_certificate();
core::CertificateAuthority load_ca();

// A second key, for the things a CA signs.
const core::KeyPair& subject_key();

// Stops the process with a message: an invariant the target checks broke.
[[noreturn]] void fail(std::string_view what);

}  // namespace grelk::fuzz
