#pragma once
// The administrator's credential file: one password-protected PKCS#12 entry
// with the private key, the administrator certificate and, on request, the
// issuing CA's chain, in the form browsers import and `cert revoke` reads.
// The encoding and its protection settings are the core PKCS#12 writer's
// (core/cert/pkcs12.h); the local key id is the SHA-256 of the certificate
// DER, so its hex form is the fingerprint stored for the administrator.
//
// The file is written beside its path and renamed over it, owner-only
// (0600) from its first byte: an existing regular file is replaced whole, a
// symbolic link there is refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "core/secret_bytes.h"
#include "web/error.h"

namespace grelk::web {

struct PfxOptions {
  std::optional<std::string> friendly_name;  // the entry's name; absent: "certificate"
  bool include_chain = false;
};

// `private_key_der` is unencrypted PKCS#8; `chain` the CA certificates,
// issuing CA first. The directory must exist. Failures: "Failed to parse
// entity certificate: {}", "Failed to parse chain certificate: {}",
// "Failed to write PKCS#12: {}", the operating system's message, or the
// refusal of a path that is not a regular file.
Result<void, EnrollmentError> create_pfx(const std::filesystem::path& path, ByteView certificate_der,
                                         const SecretBytes& private_key_der, const std::vector<Bytes>& chain,
                                         std::string_view password, const PfxOptions& options);

}  // namespace grelk::web
