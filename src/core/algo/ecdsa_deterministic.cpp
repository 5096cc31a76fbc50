// The only file that uses OpenSSL's deprecated EC_KEY and ECDSA_do_sign_ex.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/algo/ecdsa_deterministic.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "core/algo/rfc6979.h"
#include "core/ossl.h"

namespace grelk::core {

// Builds the EC_KEY that ECDSA_do_sign_ex needs from the scalar and the already computed public
// point. The object takes ownership of that EC_KEY and keeps a separate copy of the scalar for
// nonce derivation. `md` is stored, not owned, so it must outlive the signer.
Result<std::unique_ptr<DeterministicEcdsa>, std::string> DeterministicEcdsa::create(int curve_nid, const EVP_MD* md,
                                                                                    const SecretBytes& scalar,
                                                                                    const EC_POINT* public_point) {
  std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> key(EC_KEY_new_by_curve_name(curve_nid), EC_KEY_free);
  ossl::Bignum private_value(BN_secure_new());
  if (!key || !private_value || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), private_value.get()) ||
      EC_KEY_set_private_key(key.get(), private_value.get()) != 1 ||
      EC_KEY_set_public_key(key.get(), public_point) != 1) {
    return unexpected(ossl::last_error());
  }
  // clone() gives the signer its own secure copy, so the caller's buffer may be destroyed
  // afterwards.
  return std::unique_ptr<DeterministicEcdsa>(new DeterministicEcdsa(key.release(), md, scalar.clone()));
}

DeterministicEcdsa::~DeterministicEcdsa() { EC_KEY_free(key_); }

namespace {

// Peeks at the newest queue entry without removing it, so the caller decides whether to clear the
// queue or report the error.
bool needs_new_nonce() {
  unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_EC && ERR_GET_REASON(code) == EC_R_NEED_NEW_SETUP_VALUES;
}

}  // namespace

// Each pass takes the next RFC 6979 candidate k and skips any k that yields r = 0 or s = 0. The
// first k that yields a signature gives the result, so a key and digest always produce the same
// signature.
Result<Bytes, std::string> DeterministicEcdsa::sign_digest(ByteView digest) const {
  const EC_GROUP* group = EC_KEY_get0_group(key_);
  const BIGNUM* order = EC_GROUP_get0_order(group);
  BN_MONT_CTX* order_mont = EC_GROUP_get_mont_data(group);
  ossl::BnCtx ctx(BN_CTX_secure_new());
  ossl::Bignum k(BN_secure_new());
  ossl::Bignum k_inverse(BN_secure_new());
  ossl::Bignum r(BN_new());
  ossl::Bignum x(BN_new());
  // q-2 is computed once, before the loop, as the Fermat exponent for every candidate.
  ossl::Bignum order_minus_2(BN_dup(order));
  ossl::EcPoint point(EC_POINT_new(group));
  if (!ctx || !k || !k_inverse || !r || !x || !order_minus_2 || !point || !order_mont ||
      BN_sub_word(order_minus_2.get(), 2) != 1) {
    return unexpected(ossl::last_error());
  }
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);

  // The candidate sequence depends only on md, q, the scalar and the digest.
  Rfc6979Nonces nonces = GRELK_TRY(Rfc6979Nonces::create(md_, order, scalar_.view(), digest));
  for (;;) {
    GRELK_TRY_VOID(nonces.next(k.get()));
    // r = x(kG) mod q; k^-1 by Fermat (q is prime), in constant time.
    if (EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), order, ctx.get()) != 1) {
      return unexpected(ossl::last_error());
    }
    if (BN_is_zero(r.get())) continue;
    if (BN_mod_exp_mont_consttime(k_inverse.get(), k.get(), order_minus_2.get(), order, ctx.get(), order_mont) != 1) {
      return unexpected(ossl::last_error());
    }
    ossl::EcdsaSig signature(
        ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), k_inverse.get(), r.get(), key_));
    if (!signature) {
      // s came out zero for this k: RFC 6979 moves on to the next candidate.
      if (needs_new_nonce()) {
        ERR_clear_error();
        continue;
      }
      return unexpected(ossl::last_error());
    }
    // i2d_ECDSA_SIG allocates the buffer, which is copied into Bytes and then freed with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_ECDSA_SIG(signature.get(), &der);
    if (length <= 0) return unexpected(ossl::last_error());
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
  }
}

}  // namespace grelk::core
