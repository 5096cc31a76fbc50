/*
 * Builds ECDSA keys on P-256 and P-384 from a private scalar, which is either drawn at random by
 * rejection sampling or read from a PKCS#8 ECPrivateKey that is checked strictly. from_scalar is
 * the single construction path. It derives the public point and builds an EVP_PKEY for
 * verification and export, plus a DeterministicEcdsa signer that holds its own copy of the scalar.
 * Signing hashes with the curve's digest and hands the hash to that signer. Verification first
 * decodes the DER signature strictly and then checks it against the EVP_PKEY.
 */
#include "core/algo/ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>

#include "core/algo/digests.h"
#include "core/algo/pkcs8.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"

namespace grelk::core {

// scalar_size is used both as the scalar width and as the coordinate width when sizing points,
// which works because these coincide on P-256 and P-384.
struct EcCurve {
  AlgorithmId id;
  int nid;
  const char* group_name;
  std::string_view curve_oid;
  std::size_t scalar_size;
  std::string_view display;
  std::string_view signature_oid;
};

namespace {

// The algorithm OID that a PKCS#8 EC key must carry; the curve itself is named in its parameters.
constexpr std::string_view kEcPublicKeyOid = "1.2.840.10045.2.1";

const EcCurve kP256 = {AlgorithmId::EcdsaP256, NID_X9_62_prime256v1, "prime256v1", "1.2.840.10045.3.1.7", 32,
                       "ECDSA P-256",          "1.2.840.10045.4.3.2"};
const EcCurve kP384 = {AlgorithmId::EcdsaP384, NID_secp384r1,        "secp384r1", "1.3.132.0.34", 48,
                       "ECDSA P-384",          "1.2.840.10045.4.3.3"};

// Any id other than EcdsaP384 yields P-256, non-ECDSA ids included.
const EcCurve& curve_of(AlgorithmId id) { return id == AlgorithmId::EcdsaP384 ? kP384 : kP256; }

// Either result may be null if the process-wide fetch failed; sign and verify check for that.
const EVP_MD* digest_of(const EcCurve& curve) { return curve.id == AlgorithmId::EcdsaP384 ? sha384() : sha256(); }

// Shared and only read: EC_GROUP is safe to use from several threads then.
const EC_GROUP* group_of(const EcCurve& curve) {
  // Function-local statics are created once, even under concurrent first calls; a failed creation
  // stays null and every caller checks for it.
  static const ossl::EcGroup p256(EC_GROUP_new_by_curve_name(kP256.nid));
  static const ossl::EcGroup p384(EC_GROUP_new_by_curve_name(kP384.nid));
  return curve.id == AlgorithmId::EcdsaP384 ? p384.get() : p256.get();
}

// 0 < scalar < q, the scalar read as a big-endian number.
Result<bool, std::string> scalar_in_range(const EcCurve& curve, ByteView scalar) {
  // Leading zero bytes do not change the value, so inputs of any width are accepted. Example: a
  // zero scalar or one equal to q gives false, and q-1 gives true. An error means only that
  // OpenSSL failed, not that the value is out of range.
  const EC_GROUP* group = group_of(curve);
  ossl::Bignum value(BN_secure_new());
  if (!group || !value || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), value.get())) {
    return unexpected(ossl::last_error());
  }
  return !BN_is_zero(value.get()) && BN_cmp(value.get(), EC_GROUP_get0_order(group)) < 0;
}

Error decode_error(const EcCurve& curve, std::string_view text) {
  return Error::invalid_key(std::string(curve.display) + " PKCS#8 decode: " + std::string(text));
}

struct Sec1Key {
  ByteView scalar;
  std::optional<ByteView> public_key;  // BIT STRING contents, unused-bits byte included
};

// ECPrivateKey (RFC 5915): version 1, the scalar, optional [0] parameters,
// optional [1] public key. `base` is the offset of `der` in the PKCS#8 input.
Result<Sec1Key, der::DerError> parse_sec1(ByteView der, std::size_t base) {
  namespace tag = der::tag;
  der::Reader fields = GRELK_TRY(pkcs8::open_inner_key(der, base, 1, "unsupported version"));
  Sec1Key key;
  // The scalar's length is not checked here; from_pkcs8 bounds it.
  key.scalar = GRELK_TRY(fields.expect(tag::kOctetString)).content;
  // Curve parameters are read but not compared: the PKCS#8 algorithm fixes the curve.
  if (auto parameters = GRELK_TRY(fields.optional(tag::context(0, true)))) {
    // The [0] wrapper must hold exactly one element, of any tag; extra bytes fail finish().
    der::Reader inside = der::Reader::inside(*parameters);
    (void)GRELK_TRY(inside.next());
    GRELK_TRY_VOID(inside.finish());
  }
  if (auto public_key = GRELK_TRY(fields.optional(tag::context(1, true)))) {
    der::Reader inside = der::Reader::inside(*public_key);
    // The raw BIT STRING contents are kept, unused-bits byte included, for public_key_matches.
    key.public_key = GRELK_TRY(inside.expect(tag::kBitString)).content;
    GRELK_TRY_VOID(inside.finish());
  }
  // Any field after [1] makes the key malformed.
  GRELK_TRY_VOID(fields.finish());
  return key;
}

// The stored public key must be a well-formed encoding of the scalar's own
// point, in whichever form (compressed or uncompressed) it was stored.
bool public_key_matches(ByteView bit_string, ByteView uncompressed, std::size_t field_size) {
  // The leading byte is the BIT STRING unused-bits count, which must be zero.
  if (bit_string.empty() || bit_string[0] != 0) return false;
  ByteView point = bit_string.subspan(1);
  if (point.empty()) return false;
  switch (point[0]) {
    case 0x02:
    case 0x03: {
      if (point.size() != 1 + field_size) return false;
      // The last byte of the uncompressed form is the low byte of Y, so its parity picks the
      // prefix: Y ending in 0x07 requires 0x03. The comparison then covers only the X bytes.
      const std::uint8_t prefix = 0x02 | (uncompressed.back() & 1);
      return point[0] == prefix && std::equal(point.begin() + 1, point.end(), uncompressed.begin() + 1);
    }
    case 0x04:
      // The whole 04 || X || Y must match byte for byte: 65 bytes on P-256, 97 on P-384.
      return point.size() == 1 + 2 * field_size && std::equal(point.begin(), point.end(), uncompressed.begin());
    default:
      return false;
  }
}

}  // namespace

// Errors are bare OpenSSL texts, which generate and from_pkcs8 wrap in their own error kinds. The
// scalar must already be padded to scalar_size, because the signer takes it as is.
Result<std::unique_ptr<EcdsaKey>, std::string> EcdsaKey::from_scalar(const EcCurve& curve, const SecretBytes& scalar) {
  const EC_GROUP* group = group_of(curve);
  ossl::BnCtx ctx(BN_CTX_secure_new());
  ossl::Bignum value(BN_secure_new());
  if (!group || !ctx || !value || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), value.get())) {
    return unexpected(ossl::last_error());
  }
  // Set before the multiplication so that the secret scalar takes OpenSSL's constant-time path.
  BN_set_flags(value.get(), BN_FLG_CONSTTIME);
  ossl::EcPoint point(EC_POINT_new(group));
  if (!point || EC_POINT_mul(group, point.get(), value.get(), nullptr, nullptr, ctx.get()) != 1) {
    return unexpected(ossl::last_error());
  }
  // Sized for the uncompressed form. A return of any other length, 0 on failure included, is an
  // error.
  Bytes public_point(1 + 2 * curve.scalar_size);
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, public_point.data(), public_point.size(),
                         ctx.get()) != public_point.size()) {
    return unexpected(ossl::last_error());
  }

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The EVP_PKEY is given the private value as well as the public point, because the private-key
  // exporters read from this same object.
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group_name, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, value.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, public_point.data(),
                                       public_point.size()) != 1) {
    return unexpected(ossl::last_error());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  ossl::PkeyCtx key_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !key_ctx || EVP_PKEY_fromdata_init(key_ctx.get()) != 1 ||
      EVP_PKEY_fromdata(key_ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return unexpected(ossl::last_error());
  }
  // From here the wrapper owns `raw` and frees it on every return path.
  ossl::Pkey key(raw);

  // Signing goes through this signer, not through `key`; both are built from the same scalar and
  // point.
  auto signer = GRELK_TRY(DeterministicEcdsa::create(curve.nid, digest_of(curve), scalar, point.get()));
  Parts parts{&curve, std::move(public_point), std::move(key), std::move(signer)};
  if (curve.id == AlgorithmId::EcdsaP384) return std::unique_ptr<EcdsaKey>(new EcdsaP384(std::move(parts)));
  return std::unique_ptr<EcdsaKey>(new EcdsaP256(std::move(parts)));
}

// Drawing whole scalar_size bytes and rejecting zero or values of q and above leaves the result
// uniform over [1, q-1]. The loop exits only with an in-range scalar or with an error. The same
// secure buffer is overwritten on each attempt.
Result<std::unique_ptr<EcdsaKey>, Error> EcdsaKey::generate(AlgorithmId algorithm) {
  const EcCurve& curve = curve_of(algorithm);
  SecretBytes scalar(curve.scalar_size);
  // Rejection sampling: uniform over [1, q-1].
  for (;;) {
    if (RAND_priv_bytes(scalar.data(), static_cast<int>(scalar.size())) != 1) {
      return unexpected(Error::random_error(ossl::last_error()));
    }
    auto in_range = scalar_in_range(curve, scalar.view());
    if (!in_range) return unexpected(Error::key_generation(std::string(curve.display) + ": " + in_range.error()));
    if (*in_range) break;
  }
  auto key = from_scalar(curve, scalar);
  if (!key) return unexpected(Error::key_generation(std::string(curve.display) + ": " + key.error()));
  return std::move(key).value();
}

// The checks run in a fixed order: PKCS#8 structure, algorithm OID, named-curve parameters, the
// ECPrivateKey body, scalar width and range, and then the optional public key. Every failure is
// InvalidKey with the curve's display prefix.
Result<std::unique_ptr<EcdsaKey>, Error> EcdsaKey::from_pkcs8(ByteView der, AlgorithmId algorithm) {
  const EcCurve& curve = curve_of(algorithm);
  auto parsed = pkcs8::parse(der);
  if (!parsed) return unexpected(decode_error(curve, parsed.error()));
  const pkcs8::PrivateKeyInfo& info = *parsed;

  if (info.algorithm != kEcPublicKeyOid) {
    return unexpected(decode_error(curve, pkcs8::unknown_algorithm(kEcPublicKeyOid)));
  }
  if (!info.parameters) {
    return unexpected(decode_error(curve, pkcs8::public_key_error("AlgorithmIdentifier parameters missing")));
  }
  // Only a namedCurve OID is accepted; explicit curve parameters or NULL are rejected here.
  if (info.parameters->tag != der::tag::kOid) {
    return unexpected(decode_error(curve, pkcs8::public_key_error("named curve expected in parameters")));
  }
  auto named_curve = der::decode_oid(info.parameters->content, info.parameters->offset);
  if (!named_curve) {
    return unexpected(decode_error(curve, pkcs8::public_key_error("ASN.1 error: " + named_curve.error().message())));
  }
  // A valid key for the other curve is reported as an unknown algorithm, naming the curve that was
  // expected.
  if (*named_curve != curve.curve_oid) {
    return unexpected(decode_error(curve, pkcs8::unknown_algorithm(curve.curve_oid)));
  }

  // The offset of the inner key in the whole input, so that DER error offsets from parse_sec1
  // point into the caller's bytes. This assumes private_key is a view into `der`.
  const std::size_t base = static_cast<std::size_t>(info.private_key.data() - der.data());
  auto sec1 = parse_sec1(info.private_key, base);
  if (!sec1) return unexpected(decode_error(curve, pkcs8::asn1_error(sec1.error())));

  // A short scalar is a number written without its leading zeros.
  const ByteView stored = sec1->scalar;
  // Stored scalars of fewer than 24 bytes are rejected whatever the curve. Example: a 31-byte
  // P-256 scalar is copied to offset 1 of the 32-byte buffer, leaving one leading zero.
  if (stored.size() > curve.scalar_size || stored.size() < 24) {
    return unexpected(decode_error(curve, pkcs8::kKeyMalformed));
  }
  SecretBytes scalar(curve.scalar_size);
  std::copy(stored.begin(), stored.end(), scalar.data() + (curve.scalar_size - stored.size()));
  auto in_range = scalar_in_range(curve, scalar.view());
  // An OpenSSL failure and an out-of-range value both read as a malformed key.
  if (!in_range || !*in_range) return unexpected(decode_error(curve, pkcs8::kKeyMalformed));

  auto key = from_scalar(curve, scalar);
  if (!key) return unexpected(decode_error(curve, pkcs8::kKeyMalformed));
  // The public key can only be compared after from_scalar has computed the point. A key without a
  // stored public key is accepted as is.
  if (sec1->public_key && !public_key_matches(*sec1->public_key, (*key)->parts_.public_point, curve.scalar_size)) {
    return unexpected(decode_error(curve, pkcs8::kKeyMalformed));
  }
  return std::move(key).value();
}

AlgorithmId EcdsaKey::algorithm_id() const { return parts_.curve->id; }

std::string_view EcdsaKey::oid() const { return parts_.curve->signature_oid; }

// Hashing happens here, with SHA-256 or SHA-384 by curve, and EVP_MAX_MD_SIZE fits both. Because
// the signer derives its nonce from the key and the hash, the same key and data always give the
// same DER signature.
Result<Bytes, Error> EcdsaKey::sign(ByteView data) const {
  const EVP_MD* md = digest_of(*parts_.curve);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!md || EVP_Digest(data.data(), data.size(), digest, &digest_length, md, nullptr) != 1) {
    return unexpected(Error::signing_error(std::string(parts_.curve->display) + ": " + ossl::last_error()));
  }
  auto signature = parts_.signer->sign_digest(ByteView(digest, digest_length));
  if (!signature) {
    return unexpected(Error::signing_error(std::string(parts_.curve->display) + ": " + signature.error()));
  }
  return std::move(signature).value();
}

// A signature that does not decode is an InvalidSignature error, while one that decodes but does
// not verify is false.
Result<bool, Error> EcdsaKey::verify(ByteView data, ByteView signature) const {
  const EcCurve& curve = *parts_.curve;
  const Error decode_failure = Error::invalid_signature(std::string(curve.display) + " sig decode: signature error");

  // Strict DER: SEQUENCE { INTEGER r, INTEGER s }, minimal positive integers,
  // nothing after; r and s in [1, q-1].
  auto strict_decode = [&]() -> Result<bool, der::DerError> {
    der::Element sequence = GRELK_TRY(der::parse_single(signature));
    if (sequence.tag != der::tag::kSequence) return false;
    der::Reader fields = der::Reader::inside(sequence);
    ByteView r = GRELK_TRY(der::decode_unsigned(GRELK_TRY(fields.next())));
    ByteView s = GRELK_TRY(der::decode_unsigned(GRELK_TRY(fields.next())));
    GRELK_TRY_VOID(fields.finish());
    auto r_ok = scalar_in_range(curve, r);
    auto s_ok = scalar_in_range(curve, s);
    // Size bounds reject, for example, a 33-byte r on P-256. A failed range check counts as out of
    // range through the `r_ok && *r_ok` short-circuit.
    return r.size() <= curve.scalar_size && s.size() <= curve.scalar_size && r_ok && *r_ok && s_ok && *s_ok;
  };
  auto decoded = strict_decode();
  if (!decoded || !*decoded) return unexpected(decode_failure);

  const EVP_MD* md = digest_of(curve);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, parts_.key.get(), nullptr));
  // The curve's digest is set on the context before verifying the precomputed hash. Any OpenSSL
  // failure in this chain, allocation included, yields false rather than an error.
  bool valid = md && ctx && EVP_Digest(data.data(), data.size(), digest, &digest_length, md, nullptr) == 1 &&
               EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
               EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, digest_length) == 1;
  if (!valid) ossl::last_error();  // clears the queue
  return valid;
}

// All four exports are delegated to the pkcs8 helpers over the same EVP_PKEY.
Result<SecretBytes, Error> EcdsaKey::private_key_der() const { return pkcs8::export_private_der(parts_.key.get()); }

Result<SecretString, Error> EcdsaKey::private_key_pem() const { return pkcs8::export_private_pem(parts_.key.get()); }

Result<Bytes, Error> EcdsaKey::public_key_der() const { return pkcs8::export_public_der(parts_.key.get()); }

Result<std::string, Error> EcdsaKey::public_key_pem() const { return pkcs8::export_public_pem(parts_.key.get()); }

}  // namespace grelk::core
