#pragma once
// The nonce of deterministic ECDSA (RFC 6979 section 3.2): an HMAC_DRBG keyed
// with the private key and the message hash. Successive calls of next() give
// the candidates of step h in order; the caller takes the first one that
// yields a non-zero r and s.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>

#include "core/bytes.h"
#include "core/ossl.h"
#include "core/result.h"
#include "core/secret_bytes.h"

namespace grelk::core {

class Rfc6979Nonces {
 public:
  // `md` is the hash of the HMAC (the message hash's own); `order` the group
  // order q; `private_key` x at full width (rlen bytes); `digest` h1 = H(m).
  static Result<Rfc6979Nonces, std::string> create(const EVP_MD* md, const BIGNUM* order, ByteView private_key,
                                                   ByteView digest);

  // The next candidate k, 1 <= k < q, written into `k`.
  Result<void, std::string> next(BIGNUM* k);

 private:
  Rfc6979Nonces(ossl::MacCtx mac, const BIGNUM* order) : mac_(std::move(mac)), order_(order) {}

  // K = HMAC_K(V || marker || extra); V = HMAC_K(V).
  Result<void, std::string> update(std::uint8_t marker, ByteView extra);
  // out = HMAC_key(parts...); an empty key reuses the current one.
  Result<void, std::string> hmac(ByteView key, std::initializer_list<ByteView> parts, SecretBytes& out);
  // bits2int of RFC 6979 section 2.3.2: the leftmost qlen bits.
  Result<void, std::string> bits_to_int(ByteView bits, BIGNUM* out) const;

  ossl::MacCtx mac_;
  const BIGNUM* order_;
  SecretBytes k_;
  SecretBytes v_;
  bool started_ = false;
};

}  // namespace grelk::core
