/*
 * Tests the seven signature verifiers against signatures made on the spot with OpenSSL keys, plus
 * one published Ed25519 vector. Small helpers generate keys, sign with PKCS#1 v1.5, PSS or ECDSA,
 * and export public keys as SPKI DER or SEC1 points. Each test checks three outcomes: true for a
 * good signature, false for a well-formed one that fails, and an Error of a given kind whose
 * message starts with a given prefix. The RSA tests share one 2048-bit key that is created once
 * for the suite.
 */
#include "core/cert/verify.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "core/ossl.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;

// Passing a curve sets the EC group, and passing nonzero rsa_bits sets the RSA modulus size. This
// returns a value, so a failed generation is reported with EXPECT rather than ASSERT.
ossl::Pkey generate(const char* type, const char* curve = nullptr, unsigned rsa_bits = 0) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  if (curve) EVP_PKEY_CTX_set_group_name(ctx.get(), curve);
  if (rsa_bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), rsa_bits);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &key), 1);
  return ossl::Pkey(key);
}

// The default -100 is only a marker meaning "no PSS", so the key signs with its default padding:
// PKCS#1 v1.5 for RSA. Any other value, 0 included, selects PSS with MGF1 over the same hash and
// that salt length.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, ByteView message, int pss_salt = -100) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key), 1);
  if (pss_salt != -100) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt);
  }
  std::size_t length = 0;
  // The first call, with a null buffer, only reports the largest possible size. The second call
  // reports the actual size, which for a DER ECDSA signature can be smaller, hence the resize.
  EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size());
  Bytes signature(length);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()), 1);
  signature.resize(length);
  return signature;
}

Bytes spki(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // i2d_PUBKEY allocates the buffer when it is handed a null pointer, so the bytes are copied out
  // and the buffer is freed with OPENSSL_free.
  int length = i2d_PUBKEY(key, &out);
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

Bytes ec_point(EVP_PKEY* key, bool compressed) {
  // Changes the key's own point format, so the encoded public key read next comes out compressed
  // or uncompressed. The first read gets the size and the second fills the buffer.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 compressed ? "compressed" : "uncompressed");
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
  Bytes point(length);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), length, &length);
  return point;
}

void expect_error(const Result<bool, Error>& result, Error::Kind kind, const std::string& prefix) {
  // Fails unless the result holds an error. The streamed value is dereferenced only when the
  // result verified, which is when the assertion fails.
  ASSERT_FALSE(result) << "verified as " << *result;
  EXPECT_EQ(result.error().kind(), kind) << result.error().debug();
  EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
}

const Bytes kMessage = {'s', 'i', 'g', 'n', 'e', 'd'};

TEST(VerifyEd25519, Rfc8032Vector) {
  // RFC 8032 7.1, TEST 2.
  const Bytes key = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const Bytes message = from_hex("72");
  const Bytes signature = from_hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(*verify_ed25519_sig(key, message, signature));
  Bytes flipped = signature;
  // Flipping one bit keeps the length at 64 bytes, so the signature stays well formed and the
  // result is false rather than an error.
  flipped[10] ^= 0x20;
  EXPECT_FALSE(*verify_ed25519_sig(key, message, flipped));
  EXPECT_FALSE(*verify_ed25519_sig(key, from_hex("73"), signature));

  expect_error(verify_ed25519_sig(Bytes(key.begin(), key.end() - 1), message, signature),
               Error::Kind::InvalidCertificate, "Invalid certificate: Ed25519 public key must be 32 bytes, got 31");
  expect_error(verify_ed25519_sig(key, message, Bytes(signature.begin(), signature.end() - 1)),
               Error::Kind::InvalidSignature, "Invalid signature: Invalid Ed25519 signature: signature error");
  // y = 2 is on no point of the curve: (y^2 - 1) / (d y^2 + 1) is not a square.
  Bytes off_curve(32, 0);
  off_curve[0] = 2;
  expect_error(verify_ed25519_sig(off_curve, message, signature), Error::Kind::InvalidCertificate,
               "Invalid certificate: Invalid Ed25519 public key: signature error");
  // y = 3 is: a valid key for which the signature simply does not verify.
  Bytes on_curve(32, 0);
  on_curve[0] = 3;
  auto result = verify_ed25519_sig(on_curve, message, signature);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(*result);
}

TEST(VerifyEcdsa, BothCurves) {
  // other_md is a hash the curve's verifier does not use. A signature made with it must give
  // false, not an error.
  struct Curve {
    const char* name;
    const EVP_MD* md;
    const EVP_MD* other_md;
    Result<bool, Error> (*verify)(ByteView, ByteView, ByteView);
    const char* label;
  } curves[] = {
      {"P-256", EVP_sha256(), EVP_sha384(), verify_ecdsa_p256_sig, "P-256"},
      {"P-384", EVP_sha384(), EVP_sha256(), verify_ecdsa_p384_sig, "P-384"},
  };
  for (const auto& c : curves) {
    SCOPED_TRACE(c.name);
    ossl::Pkey key = generate("EC", c.name);
    const Bytes signature = sign(key.get(), c.md, kMessage);
    const Bytes uncompressed = ec_point(key.get(), false);
    const Bytes compressed = ec_point(key.get(), true);
    EXPECT_TRUE(*c.verify(uncompressed, kMessage, signature));
    EXPECT_TRUE(*c.verify(compressed, kMessage, signature));
    EXPECT_FALSE(*c.verify(uncompressed, kMessage, sign(key.get(), c.other_md, kMessage)));
    EXPECT_FALSE(*c.verify(uncompressed, Bytes{'x'}, signature));

    const std::string key_error = std::string("Invalid certificate: Invalid ") + c.label + " public key: ";
    Bytes off_curve = uncompressed;
    // Changing the last octet of y leaves the point off the curve, so key decoding fails.
    off_curve.back() ^= 0x01;
    expect_error(c.verify(off_curve, kMessage, signature), Error::Kind::InvalidCertificate, key_error);
    // A single zero byte and an empty key are both refused as keys, with the same prefix as an
    // off-curve point.
    expect_error(c.verify(Bytes{0x00}, kMessage, signature), Error::Kind::InvalidCertificate, key_error);
    expect_error(c.verify(Bytes{}, kMessage, signature), Error::Kind::InvalidCertificate, key_error);

    const std::string signature_error = std::string("Invalid signature: Invalid ") + c.label + " signature: ";
    Bytes trailing = signature;
    trailing.push_back(0);
    Bytes raw(signature.begin() + 2, signature.end());  // not a SEQUENCE
    // The same signature with a needless leading zero in r: BER, not DER.
    for (const Bytes& bad : {trailing, raw, Bytes{}}) {
      expect_error(c.verify(uncompressed, kMessage, bad), Error::Kind::InvalidSignature, signature_error);
    }
  }
}

TEST(VerifyEcdsa, PaddedIntegerIsNotDer) {
  ossl::Pkey key = generate("EC", "P-256");
  const Bytes point = ec_point(key.get(), false);
  Bytes signature;
  // Find a signature whose r has no top bit set, then pad it with a zero.
  do {
    signature = sign(key.get(), EVP_sha256(), kMessage);
  } while (signature[3] != 0x20 || (signature[4] & 0x80));
  // For example, with a total length of 0x44 this writes 30 45 02 21 00, followed by r's 32 octets
  // and the unchanged s TLV. The header assumes the short-form length that P-256 signatures use.
  Bytes padded = {0x30, static_cast<std::uint8_t>(signature[1] + 1), 0x02, 0x21, 0x00};
  padded.insert(padded.end(), signature.begin() + 4, signature.end());
  expect_error(verify_ecdsa_p256_sig(point, kMessage, padded), Error::Kind::InvalidSignature,
               "Invalid signature: Invalid P-256 signature: ");
}

class VerifyRsa : public ::testing::Test {
 protected:
  // Generating one 2048-bit key for the whole suite saves regenerating it per test. It is held by
  // a raw pointer because the suite hooks are static.
  static void SetUpTestSuite() { key_ = new ossl::Pkey(generate("RSA", nullptr, 2048)); }
  static void TearDownTestSuite() { delete key_; }
  static ossl::Pkey* key_;
};
ossl::Pkey* VerifyRsa::key_ = nullptr;

TEST_F(VerifyRsa, Pkcs1) {
  const Bytes public_key = spki(key_->get());
  struct Case {
    const EVP_MD* md;
    Result<bool, Error> (*verify)(ByteView, ByteView, ByteView);
  } cases[] = {{EVP_sha256(), verify_rsa_pkcs1_sha256_sig},
               {EVP_sha384(), verify_rsa_pkcs1_sha384_sig},
               {EVP_sha512(), verify_rsa_pkcs1_sha512_sig}};
  for (const auto& c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    const Bytes signature = sign(key_->get(), c.md, kMessage);
    EXPECT_TRUE(*c.verify(public_key, kMessage, signature));
    Bytes flipped = signature;
    // The signature keeps its 256-byte length, so padding checks fail and the result is false, not
    // a format error.
    flipped[100] ^= 0x04;
    EXPECT_FALSE(*c.verify(public_key, kMessage, flipped));
    EXPECT_FALSE(*c.verify(public_key, Bytes{'x'}, signature));
    // Each verifier checks its own hash only.
    for (const auto& other : cases) {
      if (other.md != c.md) {
        // Comparing EVP_MD pointers works because EVP_sha256() and its peers return fixed objects.
        EXPECT_FALSE(*other.verify(public_key, kMessage, signature));
      }
    }
    // A PSS signature is not a PKCS#1 v1.5 one.
    EXPECT_FALSE(*c.verify(public_key, kMessage, sign(key_->get(), c.md, kMessage, EVP_MD_get_size(c.md))));
    // Dropping the first byte leaves 255 bytes, shorter than the modulus, which is a
    // signature-format error rather than false.
    expect_error(c.verify(public_key, kMessage, Bytes(signature.begin() + 1, signature.end())),
                 Error::Kind::InvalidSignature, "Invalid signature: Invalid RSA signature: signature error");
  }
}

TEST_F(VerifyRsa, Pss) {
  const Bytes public_key = spki(key_->get());
  struct Case {
    PssHash hash;
    const EVP_MD* md;
  } cases[] = {{PssHash::Sha256, EVP_sha256()}, {PssHash::Sha384, EVP_sha384()}, {PssHash::Sha512, EVP_sha512()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    const int hash_length = EVP_MD_get_size(c.md);
    EXPECT_TRUE(*verify_rsa_pss_sig(public_key, kMessage, sign(key_->get(), c.md, kMessage, hash_length), c.hash));
    // The salt length is fixed to the hash length: 20 or 0 bytes do not verify.
    EXPECT_FALSE(*verify_rsa_pss_sig(public_key, kMessage, sign(key_->get(), c.md, kMessage, 20), c.hash));
    EXPECT_FALSE(*verify_rsa_pss_sig(public_key, kMessage, sign(key_->get(), c.md, kMessage, 0), c.hash));
    // No salt argument gives a PKCS#1 v1.5 signature, which PSS verification rejects with false.
    EXPECT_FALSE(*verify_rsa_pss_sig(public_key, kMessage, sign(key_->get(), c.md, kMessage), c.hash));
  }
  // A value not below the modulus is no signature.
  expect_error(verify_rsa_pss_sig(public_key, kMessage, Bytes(256, 0xff), PssHash::Sha256),
               Error::Kind::InvalidSignature, "Invalid signature: Invalid RSA-PSS signature: signature error");
}

TEST_F(VerifyRsa, KeysThatAreNotRsa) {
  const Bytes signature = sign(key_->get(), EVP_sha256(), kMessage);
  ossl::Pkey ec = generate("EC", "P-256");
  Bytes trailing = spki(key_->get());
  trailing.push_back(0);
  // e = 2: an even exponent.
  Bytes even_exponent = spki(key_->get());
  // Asserts that the exponent INTEGER, the last element of the SPKI, has three content octets.
  // Setting its last octet to 0x02 then makes the exponent even without changing any length.
  ASSERT_EQ(even_exponent[even_exponent.size() - 4], 0x03);
  even_exponent[even_exponent.size() - 1] = 0x02;
  // Each of these keys must fail as a key, before the signature is looked at: an EC SPKI, a
  // trailing byte, the even exponent, and an empty SEQUENCE.
  for (const Bytes& bad : {spki(ec.get()), trailing, even_exponent, Bytes{0x30, 0x00}}) {
    expect_error(verify_rsa_pkcs1_sha256_sig(bad, kMessage, signature), Error::Kind::InvalidCertificate,
                 "Invalid certificate: Invalid RSA public key: ");
    expect_error(verify_rsa_pss_sig(bad, kMessage, signature, PssHash::Sha256), Error::Kind::InvalidCertificate,
                 "Invalid certificate: Invalid RSA public key: ");
  }
}

}  // namespace
}  // namespace grelk::core
