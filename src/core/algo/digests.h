#pragma once
// The hashes of the key kinds, fetched from OpenSSL once per process: an
// implicit fetch on every signature costs measurable time.

#include <openssl/evp.h>

namespace grelk::core {

const EVP_MD* sha256();
const EVP_MD* sha384();

}  // namespace grelk::core
