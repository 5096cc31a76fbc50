/*
 * Implements the RSA signing kinds on OpenSSL EVP keys. generate asks OpenSSL for a two-prime key
 * with exponent 65537 at the kind's size. from_pkcs8 requires rsaEncryption with NULL parameters
 * and reads the inner RSAPrivateKey as eight integers. It turns them into bignums, checks that
 * they belong together and that the modulus matches the kind, then imports them with fromdata.
 * make picks the concrete subclass and records the modulus length in bytes, which sign uses to
 * size and check its output. Signing and verifying both get their hash and padding from context,
 * and the exports go to the shared PKCS#8 encoders.
 */
#include "core/algo/rsa.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

#include "core/algo/digests.h"
#include "core/algo/pkcs8.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"

namespace grelk::core {
namespace {

constexpr std::string_view kRsaEncryptionOid = "1.2.840.113549.1.1.1";
// The PSS salt is in bytes and is set for signing and for verifying alike.
constexpr int kPssSaltLength = 32;

int modulus_bits(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::Rsa2048:
      return 2048;
    case AlgorithmId::Rsa3072:
    case AlgorithmId::Rsa3072Pss:
      return 3072;
    // Rsa4096, Rsa4096Pss and any other id land here.
    default:
      return 4096;
  }
}

// Only RSA-3072 hashes with SHA-384; RSA-4096 and both PSS kinds use SHA-256.
const EVP_MD* digest_of(AlgorithmId id) { return id == AlgorithmId::Rsa3072 ? sha384() : sha256(); }

Error decode_error(std::string_view text) { return Error::invalid_key("RSA PKCS#8 decode: " + std::string(text)); }

// RSAPrivateKey of RFC 8017, two primes only.
struct RsaValues {
  // These are filled in RFC 8017 field order, and to_bignums relies on that order.
  ossl::Bignum n, e, d, p, q, dp, dq, qinv;
};

Result<std::array<ByteView, 8>, der::DerError> parse_rsa_private_key(ByteView der, std::size_t base) {
  namespace tag = der::tag;
  // Version 1 is the multi-prime form, which the key kinds do not hold.
  der::Reader fields = GRELK_TRY(pkcs8::open_inner_key(der, base, 0, "unsupported version (multi-prime key)"));
  // The slots hold n, e, d, p, q, dp, dq and qinv in field order. Each must be an INTEGER, and
  // decode_unsigned gives the bytes that to_bignums reads big-endian.
  std::array<ByteView, 8> values;
  for (ByteView& value : values) {
    der::Element integer = GRELK_TRY(fields.expect(tag::kInteger));
    value = GRELK_TRY(der::decode_unsigned(integer));
  }
  // Any element after the eighth integer fails here, so otherPrimeInfos and trailing data are
  // refused.
  GRELK_TRY_VOID(fields.finish());
  return values;
}

Result<RsaValues, std::string> to_bignums(const std::array<ByteView, 8>& values) {
  RsaValues out;
  ossl::Bignum* targets[] = {&out.n, &out.e, &out.d, &out.p, &out.q, &out.dp, &out.dq, &out.qinv};
  for (std::size_t i = 0; i < values.size(); ++i) {
    // n and e are public; the rest live in OpenSSL's secure heap.
    targets[i]->reset(i < 2 ? BN_new() : BN_secure_new());
    // A null allocation and a failed big-endian conversion both become an OpenSSL error text.
    if (!*targets[i] || !BN_bin2bn(values[i].data(), static_cast<int>(values[i].size()), targets[i]->get())) {
      return unexpected(ossl::last_error());
    }
  }
  return out;
}

// OpenSSL takes any RSA values without looking at them; a key whose values do
// not belong together would sign garbage or leak its primes through faulty
// CRT signatures. Checked here, without primality tests (every CA signature
// re-imports the key): n = p·q, e odd and above 1, d < n,
// dp = d mod (p−1), dq = d mod (q−1), e·dp ≡ 1 mod (p−1), e·dq ≡ 1 mod (q−1),
// qinv·q ≡ 1 mod p with qinv < p.
Result<bool, std::string> consistent(const RsaValues& k) {
  ossl::BnCtx ctx(BN_CTX_secure_new());
  ossl::Bignum t(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new());
  if (!ctx || !t || !p1 || !q1) return unexpected(ossl::last_error());
  BN_CTX* c = ctx.get();
  // Cheap range checks come first. A zero n or d, an even e or e = 1, d ≥ n, p or q ≤ 1, or qinv ≥
  // p is refused before any multiplication; e = 3 passes, e = 65536 does not.
  if (BN_is_zero(k.n.get()) || !BN_is_odd(k.e.get()) || BN_is_one(k.e.get()) || BN_is_zero(k.d.get()) ||
      BN_cmp(k.d.get(), k.n.get()) >= 0 || BN_cmp(k.p.get(), BN_value_one()) <= 0 ||
      BN_cmp(k.q.get(), BN_value_one()) <= 0 || BN_cmp(k.qinv.get(), k.p.get()) >= 0) {
    return false;
  }
  // A false result means the values do not belong together, while an error means OpenSSL itself
  // failed; from_pkcs8 reports both as malformed key data.
  auto fail = [] { return unexpected(ossl::last_error()); };
  if (BN_mul(t.get(), k.p.get(), k.q.get(), c) != 1) return fail();
  if (BN_cmp(t.get(), k.n.get()) != 0) return false;
  // p − 1 and q − 1 are the moduli of the two CRT exponents.
  if (!BN_sub(p1.get(), k.p.get(), BN_value_one()) || !BN_sub(q1.get(), k.q.get(), BN_value_one())) return fail();
  struct Pair {
    const BIGNUM* exponent;
    const BIGNUM* modulus;
  };
  // For each prime, dp must equal d mod (p−1) exactly and e·dp must be 1 mod (p−1). With p = 11, q
  // = 13, e = 7 and d = 103: dp = 103 mod 10 = 3, and 7·3 = 21 ≡ 1 mod 10. Likewise dq = 103 mod
  // 12 = 7, and 7·7 = 49 ≡ 1 mod 12.
  for (Pair pair : {Pair{k.dp.get(), p1.get()}, Pair{k.dq.get(), q1.get()}}) {
    if (BN_mod(t.get(), k.d.get(), pair.modulus, c) != 1) return fail();
    if (BN_cmp(t.get(), pair.exponent) != 0) return false;
    if (BN_mod_mul(t.get(), k.e.get(), pair.exponent, pair.modulus, c) != 1) return fail();
    if (!BN_is_one(t.get())) return false;
  }
  // In the same example qinv = 6, and 6·13 = 78 ≡ 1 mod 11.
  if (BN_mod_mul(t.get(), k.qinv.get(), k.q.get(), k.p.get(), c) != 1) return fail();
  return static_cast<bool>(BN_is_one(t.get()));
}

Result<ossl::Pkey, std::string> build_key(const RsaValues& k) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!build) return unexpected(ossl::last_error());
  // All eight values are handed to OpenSSL, so the imported key carries its CRT parameters.
  const std::pair<const char*, const BIGNUM*> values[] = {
      {OSSL_PKEY_PARAM_RSA_N, k.n.get()},          {OSSL_PKEY_PARAM_RSA_E, k.e.get()},
      {OSSL_PKEY_PARAM_RSA_D, k.d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv.get()},
  };
  for (const auto& [name, value] : values) {
    if (OSSL_PARAM_BLD_push_BN(build.get(), name, value) != 1) return unexpected(ossl::last_error());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // A null params or ctx from the allocations above is caught here, before fromdata runs.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return unexpected(ossl::last_error());
  }
  return ossl::Pkey(raw);
}

}  // namespace

std::unique_ptr<RsaKey> RsaKey::make(AlgorithmId algorithm, ossl::Pkey key) {
  // For an RSA key this is the modulus length in bytes (256 for RSA-2048), which is also the
  // length of every signature.
  const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
  switch (algorithm) {
    case AlgorithmId::Rsa2048:
      return std::make_unique<Rsa2048>(std::move(key), size);
    case AlgorithmId::Rsa3072:
      return std::make_unique<Rsa3072>(std::move(key), size);
    case AlgorithmId::Rsa4096:
      return std::make_unique<Rsa4096>(std::move(key), size);
    case AlgorithmId::Rsa3072Pss:
      return std::make_unique<Rsa3072Pss>(std::move(key), size);
    // Rsa4096Pss and any other id land here.
    default:
      return std::make_unique<Rsa4096Pss>(std::move(key), size);
  }
}

Result<std::unique_ptr<RsaKey>, Error> RsaKey::generate(AlgorithmId algorithm) {
  // Each failure below turns the OpenSSL error queue into a KeyGeneration error prefixed with the
  // kind's display name.
  auto failed = [&] {
    return unexpected(Error::key_generation(std::string(display_name(algorithm)) + ": " + ossl::last_error()));
  };
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  ossl::Bignum exponent(BN_new());
  // RSA_F4 is 65537. Two primes give a key in the version-0 form that from_pkcs8 accepts.
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), modulus_bits(algorithm)) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return failed();
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return failed();
  return make(algorithm, ossl::Pkey(raw));
}

Result<std::unique_ptr<RsaKey>, Error> RsaKey::from_pkcs8(ByteView der, AlgorithmId algorithm) {
  auto parsed = pkcs8::parse(der);
  if (!parsed) return unexpected(decode_error(parsed.error()));
  const pkcs8::PrivateKeyInfo& info = *parsed;
  // id-RSASSA-PSS keys are refused too: every RSA kind is stored as rsaEncryption.
  if (info.algorithm != kRsaEncryptionOid) return unexpected(decode_error(pkcs8::unknown_algorithm(kRsaEncryptionOid)));
  // The parameters must be exactly a NULL with empty content; absent parameters are refused as
  // well.
  if (!info.parameters || info.parameters->tag != der::tag::kNull || !info.parameters->content.empty()) {
    return unexpected(decode_error(pkcs8::kParametersMalformed));
  }

  // private_key is a view into der, so the pointer difference is its offset in the whole input.
  const std::size_t base = static_cast<std::size_t>(info.private_key.data() - der.data());
  auto fields = parse_rsa_private_key(info.private_key, base);
  if (!fields) return unexpected(decode_error(pkcs8::asn1_error(fields.error())));
  auto values = to_bignums(*fields);
  if (!values) return unexpected(decode_error(pkcs8::kKeyMalformed));
  auto ok = consistent(*values);
  if (!ok || !*ok) return unexpected(decode_error(pkcs8::kKeyMalformed));

  // Counted in whole bytes: a 2041- to 2048-bit modulus counts as 2048.
  const int counted = 8 * BN_num_bytes(values->n.get());
  const int expected = modulus_bits(algorithm);
  // For example, an RSA-3072 kind given a 2048-bit key fails with "Expected 3072-bit key, got
  // 2048-bit".
  if (counted != expected) {
    return unexpected(Error::invalid_key("Expected " + std::to_string(expected) + "-bit key, got " +
                                         std::to_string(counted) + "-bit"));
  }
  auto key = build_key(*values);
  if (!key) return unexpected(decode_error(pkcs8::kKeyMalformed));
  return make(algorithm, std::move(key).value());
}

Result<ossl::MdCtx, std::string> RsaKey::context(bool for_signing) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = digest_of(algorithm_);
  if (!ctx || !md) return unexpected(ossl::last_error());
  // pctx comes back owned by ctx and takes the padding settings below.
  int rc = for_signing ? EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key_.get())
                       : EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key_.get());
  if (rc != 1) return unexpected(ossl::last_error());
  // For the PSS kinds, digest_of gives SHA-256, so the message hash and MGF1 use the same hash.
  if (is_pss(algorithm_)) {
    // The salt length is fixed both ways: OpenSSL would otherwise accept any
    // salt length when verifying.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltLength) != 1) {
      return unexpected(ossl::last_error());
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return unexpected(ossl::last_error());
  }
  return ctx;
}

Result<Bytes, Error> RsaKey::sign(ByteView data) const {
  auto failed = [&](const std::string& text) {
    return unexpected(Error::signing_error(std::string(display_name(algorithm_)) + ": " + text));
  };
  auto ctx = context(true);
  if (!ctx) return failed(ctx.error());
  // The buffer holds modulus_size_ bytes; length goes in as its capacity and comes back as the
  // written size.
  Bytes signature(modulus_size_);
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx->get(), signature.data(), &length, data.data(), data.size()) != 1) {
    return failed(ossl::last_error());
  }
  // OpenSSL pads to the modulus length; anything else would be a broken signature.
  if (length != modulus_size_) return failed("signature of unexpected length");
  return signature;
}

Result<bool, Error> RsaKey::verify(ByteView data, ByteView signature) const {
  auto ctx = context(false);
  // A failed context, a signature that does not verify and one that cannot be decoded all give
  // false here; no path returns an error.
  bool valid = ctx && EVP_DigestVerify(ctx->get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  if (!valid) ossl::last_error();  // clears the queue
  return valid;
}

// The four exports pass the OpenSSL key straight to the shared PKCS#8 and SubjectPublicKeyInfo
// encoders.
Result<SecretBytes, Error> RsaKey::private_key_der() const { return pkcs8::export_private_der(key_.get()); }

Result<SecretString, Error> RsaKey::private_key_pem() const { return pkcs8::export_private_pem(key_.get()); }

Result<Bytes, Error> RsaKey::public_key_der() const { return pkcs8::export_public_der(key_.get()); }

Result<std::string, Error> RsaKey::public_key_pem() const { return pkcs8::export_public_pem(key_.get()); }

std::string_view RsaKey::oid() const { return signature_oid(algorithm_); }

}  // namespace grelk::core
