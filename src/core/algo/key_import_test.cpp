#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <optional>

#include "core/algo/key_pair.h"
#include "core/algo/pkcs8.h"
#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/encoding/pem.h"
#include "core/ossl.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using Kind = Error::Kind;

constexpr const char* kEncryptedDerText =
    "Encoding error: Encrypted PKCS#8 (EncryptedPrivateKeyInfo per RFC 5958 \u00a73) is not supported. Please "
    "decrypt the key first (e.g., openssl pkey -in key.pem -out decrypted.pem)";
constexpr const char* kEncryptedPemText =
    "Encoding error: Encrypted PKCS#8 detected. Use from_encrypted_pem() with a password, or decrypt first (e.g., "
    "openssl pkey -in key.pem -out decrypted.pem)";

Bytes der_of(const KeyPair& key) {
  SecretBytes der = *key.private_key_der();
  return Bytes(der.data(), der.data() + der.size());
}

// --- Small builders of PKCS#8 variants --------------------------------------

Bytes private_key_info(ByteView version, ByteView algorithm, ByteView private_key, ByteView tail = {}) {
  return der::sequence({version, algorithm, der::octet_string(private_key), tail});
}

Bytes algorithm(std::string_view oid, std::optional<Bytes> parameters = std::nullopt) {
  if (!parameters) return der::sequence({der::oid_literal(oid)});
  return der::sequence({der::oid_literal(oid), *parameters});
}

constexpr std::string_view kEcOid = "1.2.840.10045.2.1";
constexpr std::string_view kP256 = "1.2.840.10045.3.1.7";
constexpr std::string_view kEd25519Oid = "1.3.101.112";
constexpr std::string_view kRsaOid = "1.2.840.113549.1.1.1";

Bytes p256_pkcs8(ByteView sec1) {
  return private_key_info(der::integer(0), algorithm(kEcOid, der::oid_literal(kP256)), sec1);
}

Bytes sec1(ByteView scalar, std::optional<Bytes> public_point = std::nullopt, std::int64_t version = 1,
           ByteView parameters = {}) {
  Bytes tail;
  if (!parameters.empty()) tail = der::constructed(der::tag::context(0, true), {parameters});
  if (public_point) append(tail, der::constructed(der::tag::context(1, true), {der::bit_string(*public_point)}));
  return der::sequence({der::integer(version), der::octet_string(scalar), tail});
}

// The contents of the privateKey OCTET STRING (PKCS#1 for an RSA key).
Bytes inner_private_key(ByteView pkcs8_der) {
  der::Element outer = *der::parse_single(pkcs8_der);
  der::Reader fields = der::Reader::inside(outer);
  (void)*fields.next();
  (void)*fields.next();
  der::Element octets = *fields.next();
  return Bytes(octets.content.begin(), octets.content.end());
}

// The nine INTEGER contents of a PKCS#8 RSA key (version, n, e, d, p, q, dp, dq, qinv).
std::vector<Bytes> rsa_fields(ByteView pkcs8_der) {
  const Bytes pkcs1 = inner_private_key(pkcs8_der);
  der::Element rsa = *der::parse_single(pkcs1);
  der::Reader values = der::Reader::inside(rsa);
  std::vector<Bytes> out;
  while (!values.at_end()) {
    der::Element e = *values.next();
    out.emplace_back(e.content.begin(), e.content.end());
  }
  return out;
}

Bytes rsa_pkcs8(const std::vector<Bytes>& values, ByteView alg, ByteView extra = {}) {
  Bytes rsa_private_key;
  for (const Bytes& value : values) append(rsa_private_key, der::tlv(der::tag::kInteger, value));
  append(rsa_private_key, extra);
  return private_key_info(der::integer(0), alg, der::tlv(der::tag::kSequence, rsa_private_key));
}

// Adds `delta` to the last byte of a big-endian magnitude (no carry needed for the values used).
Bytes bump(Bytes value, int delta) {
  value.back() = static_cast<std::uint8_t>(value.back() + delta);
  return value;
}

Bytes with_trailing_byte(Bytes der) {
  der.push_back(0);
  return der;
}

// An RSA key of an odd size, through OpenSSL directly (the kinds only make
// 2048, 3072 and 4096 bits).
Bytes openssl_rsa_pkcs8(int bits) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits), 1);
  EXPECT_EQ(EVP_PKEY_generate(ctx.get(), &raw), 1);
  ossl::Pkey key(raw);
  SecretBytes der = *pkcs8::encode_private_key_info(key.get());
  return Bytes(der.data(), der.data() + der.size());
}

std::string pem_of(std::string_view label, ByteView der) { return pem::encode(label, der, pem::LineStyle::kKey); }

// --- The table ----------------------------------------------------------------

struct Case {
  std::string name;
  AlgorithmId expected;
  Bytes der;  // used when `pem` is empty
  std::string pem;
  std::optional<Kind> kind;  // nothing: imports
  std::string message;       // whole message, or its start when `prefix`
  bool prefix = false;
};

std::vector<Case> import_cases() {
  const KeyPair ed = std::move(KeyPair::generate(AlgorithmId::Ed25519)).value();
  const KeyPair other_ed = std::move(KeyPair::generate(AlgorithmId::Ed25519)).value();
  const KeyPair p256 = std::move(KeyPair::generate(AlgorithmId::EcdsaP256)).value();
  const KeyPair other_p256 = std::move(KeyPair::generate(AlgorithmId::EcdsaP256)).value();
  const KeyPair rsa = std::move(KeyPair::generate(AlgorithmId::Rsa2048)).value();

  const Bytes ed_der = der_of(ed);
  const Bytes seed(ed_der.begin() + 16, ed_der.begin() + 48);
  const Bytes other_ed_der = der_of(other_ed);
  const Bytes other_public(other_ed_der.end() - 32, other_ed_der.end());
  const Bytes ed_alg = algorithm(kEd25519Oid);
  const Bytes seed_octets = der::octet_string(seed);
  auto ed_public = [](ByteView key, std::uint8_t unused = 0) {
    Bytes bits{unused};
    append(bits, key);
    return der::tlv(der::tag::context(1, false), bits);
  };

  const Bytes p256_der = der_of(p256);
  const Bytes p256_spki = *p256.public_key_der();
  const Bytes other_p256_spki = *other_p256.public_key_der();
  const Bytes point(p256_spki.end() - 65, p256_spki.end());
  const Bytes other_point(other_p256_spki.end() - 65, other_p256_spki.end());
  const Bytes scalar(p256_der.begin() + 36, p256_der.begin() + 68);
  // The prefix byte, then X.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = static_cast<std::uint8_t>(0x02 | (point.back() & 1));
  Bytes wrong_parity = compressed;
  wrong_parity[0] ^= 1;
  const Bytes order = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // 31 bytes: a scalar below 2^248 written without its leading zero.
  const Bytes short_scalar = from_hex("01020304050607080910111213141516171819202122232425262728293031");

  const Bytes rsa_der = der_of(rsa);
  const std::vector<Bytes> fields = rsa_fields(rsa_der);
  const Bytes rsa_alg = algorithm(kRsaOid, der::null());
  auto changed = [&](std::size_t index, Bytes value) {
    std::vector<Bytes> copy = fields;
    copy[index] = std::move(value);
    return rsa_pkcs8(copy, rsa_alg);
  };
  std::vector<Bytes> swapped = fields;
  std::swap(swapped[4], swapped[5]);
  std::swap(swapped[6], swapped[7]);
  std::vector<Bytes> multi_prime = fields;
  multi_prime[0] = {0x01};

  // An EncryptedPrivateKeyInfo with PBES2 (1.2.840.113549.1.5.13).
  const Bytes encrypted = der::sequence(
      {der::sequence(
           {der::oid_literal("1.2.840.113549.1.5.13"),
            der::sequence(
                {der::sequence({der::oid_literal("1.2.840.113549.1.5.12"),
                                der::sequence({der::octet_string(Bytes(16, 7)), der::integer(2048)})}),
                 der::sequence({der::oid_literal("2.16.840.1.101.3.4.1.42"), der::octet_string(Bytes(16, 9))})})}),
       der::octet_string(Bytes(48, 5))});
  // The PKCS#5 arc lying past the first 30 bytes of the inner content.
  const Bytes arc_too_late = der::sequence(
      {der::sequence({der::octet_string(Bytes(30, 1)), der::oid_literal("1.2.840.113549.1.5.13")}), der::null()});

  const std::string ed_decode = "Invalid key: Ed25519 PKCS#8 decode: ";
  const std::string p256_decode = "Invalid key: ECDSA P-256 PKCS#8 decode: ";
  const std::string rsa_decode = "Invalid key: RSA PKCS#8 decode: ";
  const std::string malformed = "PKCS#8 cryptographic key data malformed";
  const std::string asn1 = "PKCS#8 ASN.1 error: ";

  std::vector<Case> cases = {
      // Pre-checks on the outer bytes.
      {"long form without length bytes", AlgorithmId::Ed25519, from_hex("3080000000"), "", Kind::Encoding,
       "Encoding error: invalid DER length encoding"},
      {"four length bytes", AlgorithmId::Rsa2048, from_hex("308400000001"), "", Kind::Encoding,
       "Encoding error: invalid DER length encoding"},
      {"four bytes skip the pre-checks", AlgorithmId::Ed25519, from_hex("30840000"), "", Kind::InvalidKey,
       ed_decode + asn1, true},
      {"huge length passes the pre-checks", AlgorithmId::EcdsaP256, from_hex("3083ffffff020100"), "", Kind::InvalidKey,
       p256_decode + asn1 + "length out of bounds", true},
      {"not a SEQUENCE", AlgorithmId::Rsa4096, from_hex("020100"), "", Kind::InvalidKey,
       rsa_decode + asn1 + "unexpected tag at DER byte 0"},
      {"encrypted, as Ed25519", AlgorithmId::Ed25519, encrypted, "", Kind::Encoding, kEncryptedDerText},
      {"encrypted, as P-384", AlgorithmId::EcdsaP384, encrypted, "", Kind::Encoding, kEncryptedDerText},
      {"encrypted, as RSA-3072-PSS", AlgorithmId::Rsa3072Pss, encrypted, "", Kind::Encoding, kEncryptedDerText},
      {"PKCS#5 arc outside the window", AlgorithmId::Ed25519, arc_too_late, "", Kind::InvalidKey, ed_decode + asn1,
       true},

      // Ed25519.
      {"Ed25519 v1 (OpenSSL's form)", AlgorithmId::Ed25519, private_key_info(der::integer(0), ed_alg, seed_octets), "",
       std::nullopt, ""},
      {"Ed25519 v2 (ours)", AlgorithmId::Ed25519, ed_der, "", std::nullopt, ""},
      {"Ed25519 with attributes", AlgorithmId::Ed25519,
       private_key_info(der::integer(0), ed_alg, seed_octets, der::constructed(der::tag::context(0, true), {})), "",
       std::nullopt, ""},
      {"P-256 key as Ed25519", AlgorithmId::Ed25519, p256_der, "", Kind::InvalidKey,
       ed_decode + "public key error: unknown/unsupported algorithm OID: 1.3.101.112"},
      {"Ed25519 with NULL parameters", AlgorithmId::Ed25519,
       private_key_info(der::integer(0), algorithm(kEd25519Oid, der::null()), seed_octets), "", Kind::InvalidKey,
       ed_decode + "PKCS#8 algorithm parameters malformed"},
      {"Ed25519 seed not wrapped", AlgorithmId::Ed25519, private_key_info(der::integer(0), ed_alg, seed), "",
       Kind::InvalidKey, ed_decode + malformed},
      {"Ed25519 seed of 33 bytes", AlgorithmId::Ed25519,
       private_key_info(der::integer(0), ed_alg, der::octet_string(Bytes(33, 1))), "", Kind::InvalidKey,
       ed_decode + malformed},
      {"Ed25519 public key of another seed", AlgorithmId::Ed25519,
       private_key_info(der::integer(1), ed_alg, seed_octets, ed_public(other_public)), "", Kind::InvalidKey,
       ed_decode + malformed},
      {"Ed25519 public key of 31 bytes", AlgorithmId::Ed25519,
       private_key_info(der::integer(1), ed_alg, seed_octets, ed_public(ByteView(other_public).first(31))), "",
       Kind::InvalidKey, ed_decode + malformed},
      {"Ed25519 public key with unused bits", AlgorithmId::Ed25519,
       private_key_info(der::integer(1), ed_alg, seed_octets, ed_public(ByteView(ed_der).last(32), 1)), "",
       Kind::InvalidKey, ed_decode + malformed},
      {"Ed25519 v1 with a public key", AlgorithmId::Ed25519,
       private_key_info(der::integer(0), ed_alg, seed_octets, ed_public(ByteView(ed_der).last(32))), "",
       Kind::InvalidKey, ed_decode + asn1, true},
      {"Ed25519 version 2", AlgorithmId::Ed25519, private_key_info(der::integer(2), ed_alg, seed_octets), "",
       Kind::InvalidKey, ed_decode + asn1 + "unsupported version at DER byte 2"},
      {"Ed25519 trailing byte", AlgorithmId::Ed25519, with_trailing_byte(ed_der), "", Kind::InvalidKey,
       ed_decode + asn1 + "trailing data at DER byte 83"},

      // ECDSA.
      {"P-256 (ours)", AlgorithmId::EcdsaP256, p256_der, "", std::nullopt, ""},
      {"P-256 without public key", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(scalar)), "", std::nullopt, ""},
      {"P-256 compressed public key", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(scalar, compressed)), "", std::nullopt,
       ""},
      {"P-256 short scalar", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(short_scalar)), "", std::nullopt, ""},
      {"P-256 curve parameters inside (not compared)", AlgorithmId::EcdsaP256,
       p256_pkcs8(sec1(scalar, point, 1, der::oid_literal("1.3.132.0.34"))), "", std::nullopt, ""},
      {"P-256 key as P-384", AlgorithmId::EcdsaP384, p256_der, "", Kind::InvalidKey,
       "Invalid key: ECDSA P-384 PKCS#8 decode: public key error: unknown/unsupported algorithm OID: 1.3.132.0.34"},
      {"Ed25519 key as P-256", AlgorithmId::EcdsaP256, ed_der, "", Kind::InvalidKey,
       p256_decode + "public key error: unknown/unsupported algorithm OID: 1.2.840.10045.2.1"},
      {"P-256 without curve", AlgorithmId::EcdsaP256,
       private_key_info(der::integer(0), algorithm(kEcOid), sec1(scalar)), "", Kind::InvalidKey,
       p256_decode + "public key error: AlgorithmIdentifier parameters missing"},
      {"P-256 SEC1 version 0", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(scalar, std::nullopt, 0)), "", Kind::InvalidKey,
       p256_decode + asn1 + "unsupported version", true},
      {"P-256 SEC1 not DER", AlgorithmId::EcdsaP256, p256_pkcs8(from_hex("0401")), "", Kind::InvalidKey,
       p256_decode + asn1, true},
      {"P-256 zero scalar", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(Bytes(32, 0))), "", Kind::InvalidKey,
       p256_decode + malformed},
      {"P-256 scalar equal to the order", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(order)), "", Kind::InvalidKey,
       p256_decode + malformed},
      {"P-256 scalar of 23 bytes", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(Bytes(23, 1))), "", Kind::InvalidKey,
       p256_decode + malformed},
      {"P-256 scalar of 33 bytes", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(Bytes(33, 1))), "", Kind::InvalidKey,
       p256_decode + malformed},
      {"P-256 public key of another key", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(scalar, other_point)), "",
       Kind::InvalidKey, p256_decode + malformed},
      {"P-256 compressed key of the wrong parity", AlgorithmId::EcdsaP256, p256_pkcs8(sec1(scalar, wrong_parity)), "",
       Kind::InvalidKey, p256_decode + malformed},
      {"P-256 public key of an unknown form", AlgorithmId::EcdsaP256,
       p256_pkcs8(sec1(scalar,
                       [&] {
                         Bytes hybrid = point;
                         hybrid[0] = 0x06;
                         return hybrid;
                       }())),
       "", Kind::InvalidKey, p256_decode + malformed},
      {"P-256 compressed key of uncompressed length", AlgorithmId::EcdsaP256,
       p256_pkcs8(sec1(scalar,
                       [&] {
                         Bytes mixed = point;
                         mixed[0] = compressed[0];
                         return mixed;
                       }())),
       "", Kind::InvalidKey, p256_decode + malformed},
      {"P-256 truncated public key", AlgorithmId::EcdsaP256,
       p256_pkcs8(sec1(scalar, Bytes(point.begin(), point.end() - 1))), "", Kind::InvalidKey, p256_decode + malformed},

      // RSA.
      {"RSA-2048 (ours)", AlgorithmId::Rsa2048, rsa_der, "", std::nullopt, ""},
      {"RSA-2048 as RSA-4096", AlgorithmId::Rsa4096, rsa_der, "", Kind::InvalidKey,
       "Invalid key: Expected 4096-bit key, got 2048-bit"},
      {"RSA-2048 as RSA-3072-PSS", AlgorithmId::Rsa3072Pss, rsa_der, "", Kind::InvalidKey,
       "Invalid key: Expected 3072-bit key, got 2048-bit"},
      {"modulus counted in whole bytes", AlgorithmId::Rsa2048, openssl_rsa_pkcs8(1020), "", Kind::InvalidKey,
       "Invalid key: Expected 2048-bit key, got 1024-bit"},
      {"RSA-PSS-typed key", AlgorithmId::Rsa3072Pss, rsa_pkcs8(fields, algorithm("1.2.840.113549.1.1.10")), "",
       Kind::InvalidKey, rsa_decode + "public key error: unknown/unsupported algorithm OID: 1.2.840.113549.1.1.1"},
      {"RSA without NULL parameters", AlgorithmId::Rsa2048, rsa_pkcs8(fields, algorithm(kRsaOid)), "", Kind::InvalidKey,
       rsa_decode + "PKCS#8 algorithm parameters malformed"},
      {"multi-prime RSA", AlgorithmId::Rsa2048,
       rsa_pkcs8(multi_prime, rsa_alg,
                 der::sequence({der::sequence({der::integer(7), der::integer(3), der::integer(5)})})),
       "", Kind::InvalidKey, rsa_decode + asn1 + "unsupported version (multi-prime key)", true},
      {"RSA modulus not p·q", AlgorithmId::Rsa2048, changed(1, bump(fields[1], 2)), "", Kind::InvalidKey,
       rsa_decode + malformed},
      {"RSA exponent not matching d", AlgorithmId::Rsa2048, changed(2, {0x03}), "", Kind::InvalidKey,
       rsa_decode + malformed},
      {"RSA d mod (p-1) wrong", AlgorithmId::Rsa2048, changed(6, bump(fields[6], 2)), "", Kind::InvalidKey,
       rsa_decode + malformed},
      {"RSA q^-1 mod p wrong", AlgorithmId::Rsa2048, changed(8, bump(fields[8], 1)), "", Kind::InvalidKey,
       rsa_decode + malformed},
      {"RSA primes swapped", AlgorithmId::Rsa2048, rsa_pkcs8(swapped, rsa_alg), "", Kind::InvalidKey,
       rsa_decode + malformed},
      {"RSA trailing byte", AlgorithmId::Rsa2048, with_trailing_byte(rsa_der), "", Kind::InvalidKey,
       rsa_decode + asn1 + "trailing data", true},

      // PEM.
      {"PEM PRIVATE KEY", AlgorithmId::EcdsaP256, {}, pem_of("PRIVATE KEY", p256_der), std::nullopt, ""},
      {"PEM EC PRIVATE KEY holding PKCS#8",
       AlgorithmId::EcdsaP256,
       {},
       pem_of("EC PRIVATE KEY", p256_der),
       std::nullopt,
       ""},
      {"PEM SIGNING KEY label", AlgorithmId::Ed25519, {}, pem_of("ED25519 SIGNING KEY", ed_der), std::nullopt, ""},
      {"PEM only the first block counts",
       AlgorithmId::Ed25519,
       {},
       "junk\n" + pem_of("PRIVATE KEY", ed_der) + "-----BEGIN X-----\n%%%\n-----END X-----\n",
       std::nullopt,
       ""},
      {"PEM CERTIFICATE",
       AlgorithmId::EcdsaP256,
       {},
       pem_of("CERTIFICATE", p256_der),
       Kind::Encoding,
       "Encoding error: Invalid PEM tag: expected PRIVATE KEY, got CERTIFICATE"},
      {"PEM label is case-sensitive",
       AlgorithmId::EcdsaP256,
       {},
       pem_of("private key", p256_der),
       Kind::Encoding,
       "Encoding error: Invalid PEM tag: expected PRIVATE KEY, got private key"},
      {"PEM ENCRYPTED PRIVATE KEY",
       AlgorithmId::Rsa2048,
       {},
       pem_of("ENCRYPTED PRIVATE KEY", encrypted),
       Kind::Encoding,
       kEncryptedPemText},
      {"PEM PKCS#8 encrypted under another label",
       AlgorithmId::Rsa2048,
       {},
       pem_of("PRIVATE KEY", encrypted),
       Kind::Encoding,
       kEncryptedDerText},
      {"PEM RSA PRIVATE KEY holding PKCS#1",
       AlgorithmId::Rsa2048,
       {},
       pem_of("RSA PRIVATE KEY", inner_private_key(rsa_der)),
       Kind::InvalidKey,
       rsa_decode,
       true},
      {"PEM bad Base64",
       AlgorithmId::Ed25519,
       {},
       "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n",
       Kind::Encoding,
       "Encoding error: Invalid PEM: ",
       true},
      {"PEM END label differs",
       AlgorithmId::Ed25519,
       {},
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END KEY-----\n",
       Kind::Encoding,
       "Encoding error: Invalid PEM: ",
       true},
      {"PEM no block",
       AlgorithmId::Ed25519,
       {},
       "not a PEM text",
       Kind::Encoding,
       "Encoding error: Invalid PEM: ",
       true},
  };
  return cases;
}

TEST(KeyImport, EveryCheckInOrderWithItsMessage) {
  for (const Case& c : import_cases()) {
    SCOPED_TRACE(c.name);
    auto key = c.pem.empty() ? KeyPair::from_pkcs8_der(c.der, c.expected) : KeyPair::from_pem(c.pem, c.expected);
    // Every case is checked even after a failure, so that one run shows all.
    if (!c.kind) {
      EXPECT_TRUE(key) << key.error().message();
      if (key) {
        EXPECT_EQ(key->algorithm_id(), c.expected);
      }
      continue;
    }
    if (key) {
      ADD_FAILURE() << "imported, expected: " << c.message;
      continue;
    }
    EXPECT_EQ(key.error().kind(), *c.kind) << key.error().debug();
    if (c.prefix) {
      EXPECT_EQ(key.error().message().rfind(c.message, 0), 0u) << key.error().message();
    } else {
      EXPECT_EQ(key.error().message(), c.message);
    }
  }
}

TEST(KeyImport, EncryptedKeyMessagesHaveTheirLengths) {
  const std::string der_text = std::string(kEncryptedDerText).substr(16);
  const std::string pem_text = std::string(kEncryptedPemText).substr(16);
  EXPECT_EQ(der_text.size(), 158u);  // 157 characters, the section sign taking two bytes
  EXPECT_EQ(pem_text.size(), 137u);
}

TEST(KeyImport, ImportedKeysExportAsTheyCame) {
  // Short P-256 scalars come back at full width with their public key.
  const Bytes short_scalar = from_hex("01020304050607080910111213141516171819202122232425262728293031");
  auto key = KeyPair::from_pkcs8_der(p256_pkcs8(sec1(short_scalar)), AlgorithmId::EcdsaP256);
  ASSERT_TRUE(key);
  Bytes full(1, 0);
  append(full, short_scalar);
  auto padded = KeyPair::from_pkcs8_der(p256_pkcs8(sec1(full)), AlgorithmId::EcdsaP256);
  ASSERT_TRUE(padded);
  EXPECT_TRUE(*key->private_key_der() == *padded->private_key_der());
  EXPECT_EQ(key->private_key_der()->size(), 138u);
}

}  // namespace
}  // namespace grelk::core
