/*
 * Checks Ed25519, ECDSA P-256/P-384, RSA PKCS#1 v1.5 and RSA-PSS signatures with OpenSSL. Each
 * public entry point vets the key first: its length and curve point for Ed25519, a decoded point
 * that is not the identity for ECDSA, and an odd modulus with an exponent in range for RSA. It
 * then checks the signature's form: 64 bytes, strict DER, or modulus length and value. A malformed
 * key is reported as an invalid certificate and a malformed signature as an invalid signature,
 * both before digest_verify runs. digest_verify returns true or false for a well-formed pair, and
 * signature_error and verified empty OpenSSL's error queue after reading it.
 */
#include "core/cert/verify.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>

#include "core/ossl.h"

namespace grelk::core {
namespace {

using ParamBld = ossl::Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = ossl::Handle<OSSL_PARAM, OSSL_PARAM_free>;

// What a refusal of the signature facility reads as; OpenSSL's reason, when it
// left one, is added as detail.
std::string signature_error(std::string detail = {}) {
  // A detail passed in takes precedence; OpenSSL's last queued reason is used only when none is
  // given.
  if (detail.empty()) {
    unsigned long code = ERR_peek_last_error();
    if (code != 0) {
      const char* reason = ERR_reason_error_string(code);
      if (reason != nullptr) detail = reason;
    }
  }
  // The queue is emptied whether or not a reason was taken, so a stale entry cannot become the
  // reason for a later failure.
  ERR_clear_error();
  return detail.empty() ? "signature error" : "signature error: " + detail;
}

// 1 verifies; 0 and OpenSSL's negative "cannot say" both mean the signature
// is not accepted, and neither may leave errors behind for a later caller.
bool verified(int rc) {
  ERR_clear_error();
  return rc == 1;
}

// OpenSSL takes any 32 bytes as an Ed25519 key. A key is usable only if it is
// the y coordinate of a curve point: x^2 = (y^2 - 1) / (d y^2 + 1) must have
// a square root mod p = 2^255 - 19 (RFC 8032 5.1.3).
bool is_ed25519_point(ByteView key) {
  ossl::BnCtx ctx(BN_CTX_new());
  ossl::Bignum p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()),
      w(BN_new()), t(BN_new());
  // If any allocation fails, the key is rejected.
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !t) return false;
  unsigned char le[32];
  // The only caller has already checked that the key is 32 bytes, the size of le.
  std::copy(key.begin(), key.end(), le);
  le[31] &= 0x7f;  // the top bit is the sign of x
  // The chain computes p = 2^255 - 19 and d. It reads y little-endian and reduces it mod p, then
  // forms u = y^2 - 1, v = (d y^2 + 1)^-1 and w = u·v. If any step fails, ok becomes false.
  bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) &&
            // d = -121665 / 121666 mod p
            BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mul_word(d.get(), 121665) && BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
            BN_lebin2bn(le, sizeof le, y.get()) && BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) && BN_one(t.get()) &&
            BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get()) &&
            // d is not a square, so d y^2 + 1 is never 0 and has an inverse.
            BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) &&
            BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  OPENSSL_cleanse(le, sizeof le);
  if (!ok) return false;
  // w = 0 means y^2 = 1, that is y = ±1, where x = 0 gives a point on the curve.
  if (BN_is_zero(w.get())) return true;
  // Otherwise w must be a square: for the prime p, the Kronecker symbol is 1 for a nonzero square
  // and -1 for a non-square.
  return BN_kronecker(w.get(), p.get(), ctx.get()) == 1;
}

// md is null for Ed25519, which takes the message whole. Only RSA_PKCS1_PSS_PADDING applies the
// PSS settings; any other value, such as RSA_PKCS1_PADDING, leaves the key's default scheme.
Result<bool, Error> digest_verify(EVP_PKEY* key, const EVP_MD* md, ByteView message, ByteView signature,
                                  int padding = 0, int salt_length = 0) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return unexpected(Error::invalid_signature(signature_error()));
  }
  if (padding == RSA_PKCS1_PSS_PADDING &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_length) != 1)) {
    return unexpected(Error::invalid_signature(signature_error()));
  }
  // A well-formed but wrong signature yields false here, not an error.
  return verified(EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()));
}

// Per-curve settings: the NID used to build an EC_GROUP, the group name passed as a key parameter,
// the ECDSA hash, and the label used in messages.
struct Curve {
  int nid;
  const char* group_name;
  const EVP_MD* (*md)();
  const char* label;  // "P-256"
};

Result<ossl::Pkey, Error> ec_public_key(const Curve& curve, ByteView point) {
  // Every key failure is reported as an invalid certificate, with the given detail or OpenSSL's
  // reason.
  auto invalid = [&](std::string detail) {
    return unexpected(Error::invalid_certificate(std::string("Invalid ") + curve.label +
                                                 " public key: " + signature_error(std::move(detail))));
  };
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(curve.nid));
  if (!group) return invalid({});
  ossl::EcPoint decoded(EC_POINT_new(group.get()));
  // oct2point refuses points off the curve; the identity (a lone 00) it
  // accepts, and no signature can be checked against it.
  if (!decoded || EC_POINT_oct2point(group.get(), decoded.get(), point.data(), point.size(), nullptr) != 1) {
    return invalid({});
  }
  if (EC_POINT_is_at_infinity(group.get(), decoded.get())) return invalid("point at infinity");

  // The key is rebuilt from the group name and the encoded point, which has already passed the
  // curve and identity checks.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group_name, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return invalid({});
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return invalid({});
  }
  // raw now belongs to the returned Pkey.
  return ossl::Pkey(raw);
}

// ECDSA-Sig-Value in strict DER: all bytes used, and the same bytes when
// written again (no BER length forms, no padded INTEGERs).
bool is_der_ecdsa_signature(ByteView signature) {
  const unsigned char* p = signature.data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size())));
  // d2i advances p past the bytes it read, so stopping short of the end means trailing bytes.
  if (!sig || p != signature.data() + signature.size()) return false;
  unsigned char* out = nullptr;
  // The signature is re-encoded and compared byte for byte, so an input that decodes but is not
  // its one DER form is refused.
  int length = i2d_ECDSA_SIG(sig.get(), &out);
  bool same = length > 0 && static_cast<std::size_t>(length) == signature.size() &&
              std::equal(signature.begin(), signature.end(), out);
  // i2d allocated out, so it is released with OPENSSL_free.
  OPENSSL_free(out);
  return same;
}

Result<bool, Error> verify_ecdsa(const Curve& curve, ByteView public_key, ByteView message,
                                 ByteView signature) {
  // Key errors come before signature errors, so a bad key is reported as an invalid certificate
  // whatever the signature.
  auto key = GRELK_TRY(ec_public_key(curve, public_key));
  if (!is_der_ecdsa_signature(signature)) {
    return unexpected(Error::invalid_signature(std::string("Invalid ") + curve.label +
                                               " signature: " + signature_error("not a DER ECDSA-Sig-Value")));
  }
  // Each curve uses its own hash: SHA-256 for P-256 and SHA-384 for P-384.
  return digest_verify(key.get(), curve.md(), message, signature);
}

const Curve kP256{NID_X9_62_prime256v1, "P-256", EVP_sha256, "P-256"};
const Curve kP384{NID_secp384r1, "P-384", EVP_sha384, "P-384"};

// An RSA public key from a SubjectPublicKeyInfo with rsaEncryption. OpenSSL
// runs no check on a public key it decodes; an even modulus or exponent, or an
// exponent not below the modulus, cannot be an RSA key.
Result<ossl::Pkey, Error> rsa_public_key(ByteView spki) {
  auto invalid = [](std::string detail) {
    return unexpected(Error::invalid_certificate("Invalid RSA public key: " + detail));
  };
  const unsigned char* p = spki.data();
  // d2i_PUBKEY accepts a SubjectPublicKeyInfo of any key type; the type is checked below.
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!key) return invalid(ossl::last_error());
  // The byte offset in the message is where decoding stopped.
  if (p != spki.data() + spki.size()) {
    return invalid("trailing data at DER byte " + std::to_string(p - spki.data()));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return invalid("not an rsaEncryption key");
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Each call allocates a BIGNUM that n or e then owns; a failed call leaves the pointer null,
  // which is caught below.
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw);
  ossl::Bignum n(n_raw), e(e_raw);
  if (!n || !e) return invalid(ossl::last_error());
  // n = 1 is refused along with every even n; both cases carry the "not odd" message.
  if (!BN_is_odd(n.get()) || BN_is_one(n.get())) return invalid("modulus is not odd");
  // e must be odd, greater than 1 and below n. For example, e = 3 with n = 15 passes, but e = 15
  // with n = 15 does not.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0) {
    return invalid("public exponent out of range");
  }
  return key;
}

// RSASSA signatures are integers below the modulus written in exactly the
// modulus length (RFC 8017 8.1.2, 8.2.2).
bool is_rsa_signature_for(EVP_PKEY* key, ByteView signature) {
  // For RSA, EVP_PKEY_get_size is the modulus length in bytes, for example 256 for a 2048-bit
  // modulus. A signature with its leading zero bytes stripped fails here.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return false;
  BIGNUM* n_raw = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
  ossl::Bignum n(n_raw);
  // The signature is read big-endian; a value equal to n or above it is refused.
  ossl::Bignum s(BN_bin2bn(signature.data(), static_cast<int>(signature.size()), nullptr));
  return n && s && BN_cmp(s.get(), n.get()) < 0;
}

Result<bool, Error> verify_rsa_pkcs1(const EVP_MD* md, ByteView public_key, ByteView message,
                                     ByteView signature) {
  auto key = GRELK_TRY(rsa_public_key(public_key));
  if (!is_rsa_signature_for(key.get(), signature)) {
    return unexpected(Error::invalid_signature("Invalid RSA signature: " + signature_error("wrong length or value")));
  }
  // RSA_PKCS1_PADDING skips digest_verify's PSS step.
  return digest_verify(key.get(), md, message, signature, RSA_PKCS1_PADDING);
}

}  // namespace

Result<bool, Error> verify_ed25519_sig(ByteView public_key, ByteView message, ByteView signature) {
  // The length is checked before the point math, which copies exactly 32 bytes.
  if (public_key.size() != 32) {
    return unexpected(Error::invalid_certificate("Ed25519 public key must be 32 bytes, got " +
                                                 std::to_string(public_key.size())));
  }
  if (!is_ed25519_point(public_key)) {
    return unexpected(Error::invalid_certificate("Invalid Ed25519 public key: " +
                                                 signature_error("not a curve point")));
  }
  // The key is built only after the point check has passed.
  ossl::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return unexpected(Error::invalid_certificate("Invalid Ed25519 public key: " + signature_error()));
  // This is checked after the key, so with no detail given the message may be just the bare
  // "signature error" text.
  if (signature.size() != 64) {
    return unexpected(Error::invalid_signature("Invalid Ed25519 signature: " + signature_error()));
  }
  // With a null digest, Ed25519 verifies the message in one pass.
  return digest_verify(key.get(), nullptr, message, signature);
}

Result<bool, Error> verify_ecdsa_p256_sig(ByteView public_key, ByteView message, ByteView signature) {
  return verify_ecdsa(kP256, public_key, message, signature);
}

Result<bool, Error> verify_ecdsa_p384_sig(ByteView public_key, ByteView message, ByteView signature) {
  return verify_ecdsa(kP384, public_key, message, signature);
}

Result<bool, Error> verify_rsa_pkcs1_sha256_sig(ByteView public_key, ByteView message, ByteView signature) {
  return verify_rsa_pkcs1(EVP_sha256(), public_key, message, signature);
}

Result<bool, Error> verify_rsa_pkcs1_sha384_sig(ByteView public_key, ByteView message, ByteView signature) {
  return verify_rsa_pkcs1(EVP_sha384(), public_key, message, signature);
}

Result<bool, Error> verify_rsa_pkcs1_sha512_sig(ByteView public_key, ByteView message, ByteView signature) {
  return verify_rsa_pkcs1(EVP_sha512(), public_key, message, signature);
}

Result<bool, Error> verify_rsa_pss_sig(ByteView public_key, ByteView message, ByteView signature,
                                       PssHash hash) {
  auto key = GRELK_TRY(rsa_public_key(public_key));
  if (!is_rsa_signature_for(key.get(), signature)) {
    return unexpected(
        Error::invalid_signature("Invalid RSA-PSS signature: " + signature_error("wrong length or value")));
  }
  // Any hash other than Sha512 or Sha384 uses SHA-256.
  const EVP_MD* md = hash == PssHash::Sha512 ? EVP_sha512() : hash == PssHash::Sha384 ? EVP_sha384() : EVP_sha256();
  // The salt length is set to the digest length, for example 32 bytes for SHA-256.
  return digest_verify(key.get(), md, message, signature, RSA_PKCS1_PSS_PADDING, EVP_MD_get_size(md));
}

}  // namespace grelk::core
