#pragma once
// Deterministic ECDSA signing (RFC 6979). OpenSSL 3.0 has no such mode, so the
// nonce is derived here and handed to its signing primitive as k^-1 and r.
// That primitive and the EC_KEY it needs are deprecated in 3.0: every such
// call of the project is in ecdsa_deterministic.cpp.

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

class DeterministicEcdsa {
 public:
  // `scalar` is the private key at the full width of the group order.
  static Result<std::unique_ptr<DeterministicEcdsa>, std::string> create(int curve_nid, const EVP_MD* md,
                                                                         const SecretBytes& scalar,
                                                                         const EC_POINT* public_point);
  ~DeterministicEcdsa();
  DeterministicEcdsa(const DeterministicEcdsa&) = delete;
  DeterministicEcdsa& operator=(const DeterministicEcdsa&) = delete;

  // DER ECDSA-Sig-Value over a message hash made with `md`. s is left as
  // computed (not normalised to the lower half).
  Result<Bytes, std::string> sign_digest(ByteView digest) const;

 private:
  DeterministicEcdsa(EC_KEY* key, const EVP_MD* md, SecretBytes scalar)
      : key_(key), md_(md), scalar_(std::move(scalar)) {}

  EC_KEY* key_;
  const EVP_MD* md_;
  SecretBytes scalar_;
};

}  // namespace grelk::core
