#include "core/algo/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <map>

#include "core/der/reader.h"
#include "core/der/writer.h"
#include "core/ossl.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// One key per kind for the whole program: RSA generation under the sanitizers
// takes seconds. The PSS kinds share the key material of their plain kinds.
const KeyPair& shared_key(AlgorithmId id) {
  static std::map<AlgorithmId, KeyPair>* keys = new std::map<AlgorithmId, KeyPair>();
  auto found = keys->find(id);
  if (found != keys->end()) return found->second;
  auto make = [&]() -> KeyPair {
    if (id == AlgorithmId::Rsa3072Pss || id == AlgorithmId::Rsa4096Pss) {
      const KeyPair& plain = shared_key(id == AlgorithmId::Rsa3072Pss ? AlgorithmId::Rsa3072 : AlgorithmId::Rsa4096);
      return std::move(KeyPair::from_pkcs8_der(plain.private_key_der()->view(), id)).value();
    }
    return std::move(KeyPair::generate(id)).value();
  };
  return keys->emplace(id, make()).first->second;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// PKCS#8 v1 of an EC scalar, without the public key (as RFC 6979 gives keys).
Bytes ec_pkcs8(std::string_view curve_oid, ByteView scalar) {
  return der::sequence({der::integer(0),
                        der::sequence({der::oid_literal("1.2.840.10045.2.1"), der::oid_literal(curve_oid)}),
                        der::octet_string(der::sequence({der::integer(1), der::octet_string(scalar)}))});
}

// PKCS#8 v1 of an Ed25519 seed (the form OpenSSL writes).
Bytes ed25519_pkcs8(ByteView seed) {
  return der::sequence(
      {der::integer(0), der::sequence({der::oid_literal("1.3.101.112")}), der::octet_string(der::octet_string(seed))});
}

Bytes ecdsa_sig(std::string_view r_hex, std::string_view s_hex) {
  return der::sequence({der::integer_unsigned(from_hex(r_hex)), der::integer_unsigned(from_hex(s_hex))});
}

TEST(Rfc6979, P256AndP384VectorsByteForByte) {
  struct Case {
    AlgorithmId id;
    const char* curve;
    const char* x;
    const char* message;
    const char* r;
    const char* s;
  } cases[] = {
      {AlgorithmId::EcdsaP256, "1.2.840.10045.3.1.7",
       "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {AlgorithmId::EcdsaP256, "1.2.840.10045.3.1.7",
       "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
      {AlgorithmId::EcdsaP384, "1.3.132.0.34",
       "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5", "sample",
       "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46",
       "99ef4aeb15f178cea1fe40db2603138f130e740a19624526203b6351d0a3a94fa329c145786e679e7b82c71a38628ac8"},
      {AlgorithmId::EcdsaP384, "1.3.132.0.34",
       "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5", "test",
       "8203b63d3c853e8d77227fb377bcf7b7b772e97892a80f36ab775d509d7a5feb0542a7f0812998da8f1dd3ca3cf023db",
       "ddd0760448d42d8a43af45af836fce4de8be06b485e9b61b827c2f13173923e06a739f040649a667bf3b828246baa5a5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(display_name(c.id)) + " " + c.message);
    auto key = KeyPair::from_pkcs8_der(ec_pkcs8(c.curve, from_hex(c.x)), c.id);
    ASSERT_TRUE(key) << key.error().message();
    auto signature = key->sign(text_bytes(c.message));
    ASSERT_TRUE(signature);
    EXPECT_EQ(to_hex(*signature), to_hex(ecdsa_sig(c.r, c.s)));
    EXPECT_TRUE(*key->verify(text_bytes(c.message), *signature));
  }
}

TEST(Rfc6979, P256PublicKeyOfTheVectorKey) {
  auto key = KeyPair::from_pkcs8_der(
      ec_pkcs8("1.2.840.10045.3.1.7", from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")),
      AlgorithmId::EcdsaP256);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(*key->public_key_der()),
            "3059301306072a8648ce3d020106082a8648ce3d03010703420004"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
       "28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto key = KeyPair::from_pkcs8_der(ed25519_pkcs8(from_hex(c.seed)), AlgorithmId::Ed25519);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(to_hex(*key->public_key_der()), std::string("302a300506032b6570032100") + c.public_key);
    Bytes message = from_hex(c.message);
    auto signature = key->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(to_hex(*signature), c.signature);
    EXPECT_TRUE(*key->verify(message, *signature));
    // Our v2 PKCS#8: the seed, then the public key.
    EXPECT_EQ(to_hex(key->private_key_der()->view()),
              std::string("3051020101300506032b657004220420") + c.seed + "812100" + c.public_key);
  }
}

TEST(KeyPair, EveryKindSignsVerifiesAndReimports) {
  const Bytes data = text_bytes("to be signed");
  const Bytes other = text_bytes("to be signed!");
  for (AlgorithmId id : kAllAlgorithms) {
    SCOPED_TRACE(display_name(id));
    const KeyPair& key = shared_key(id);
    EXPECT_EQ(key.algorithm_id(), id);
    EXPECT_EQ(key.oid(), signature_oid(id));
    Bytes signature = *key.sign(data);
    EXPECT_TRUE(*key.verify(data, signature));
    EXPECT_FALSE(*key.verify(other, signature));
    Bytes again = *key.sign(data);
    // Only PSS draws randomness (its salt).
    EXPECT_EQ(signature == again, !is_pss(id));

    // The exported key imports to the same key, and exports the same bytes.
    SecretBytes der = *key.private_key_der();
    auto back = KeyPair::from_pkcs8_der(der.view(), id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back->public_key_der(), *key.public_key_der());
    EXPECT_TRUE(*back->private_key_der() == der);
    EXPECT_TRUE(*back->verify(data, signature));
    auto from_pem =
        KeyPair::from_pem(std::string_view(key.private_key_pem()->data(), key.private_key_pem()->size()), id);
    ASSERT_TRUE(from_pem) << from_pem.error().message();
    EXPECT_EQ(*from_pem->public_key_der(), *key.public_key_der());
  }
}

TEST(KeyPair, EncodingsHaveTheirFixedShapes) {
  struct Case {
    AlgorithmId id;
    std::size_t private_size;  // 0: varies
    const char* private_prefix;
    std::size_t public_size;
    const char* public_prefix;
    std::size_t signature_max;
  } cases[] = {
      {AlgorithmId::Ed25519, 83, "3051020101300506032b657004220420", 44, "302a300506032b6570032100", 64},
      {AlgorithmId::EcdsaP256, 138, "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420", 91,
       "30593013", 72},
      {AlgorithmId::EcdsaP384, 185, "3081b6020100301006072a8648ce3d020106052b8104002204819e30819b0201010430", 120,
       "30763010", 104},
      {AlgorithmId::Rsa2048, 0, "020100300d06092a864886f70d0101010500", 294,
       "30820122300d06092a864886f70d01010105000382010f003082010a0282010100", 256},
      {AlgorithmId::Rsa3072Pss, 0, "020100300d06092a864886f70d0101010500", 422,
       "308201a2300d06092a864886f70d01010105000382018f003082018a0282018100", 384},
      {AlgorithmId::Rsa4096, 0, "020100300d06092a864886f70d0101010500", 550,
       "30820222300d06092a864886f70d01010105000382020f003082020a0282020100", 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display_name(c.id));
    const KeyPair& key = shared_key(c.id);
    SecretBytes der = *key.private_key_der();
    std::string private_hex = to_hex(der.view());
    if (c.private_size) {
      EXPECT_EQ(der.size(), c.private_size);
      EXPECT_EQ(private_hex.rfind(c.private_prefix, 0), 0u) << private_hex;
    } else {
      // 30 82 xx xx, then version 0 and rsaEncryption with NULL.
      EXPECT_EQ(private_hex.find(c.private_prefix), 8u) << private_hex;
    }
    Bytes spki = *key.public_key_der();
    EXPECT_EQ(spki.size(), c.public_size);
    EXPECT_EQ(to_hex(spki).rfind(c.public_prefix, 0), 0u) << to_hex(spki);
    Bytes signature = *key.sign(text_bytes("x"));
    if (is_rsa(c.id)) {
      EXPECT_EQ(signature.size(), c.signature_max);
    } else {
      EXPECT_LE(signature.size(), c.signature_max);
    }
  }
}

TEST(KeyPair, GeneratedRsaKeysHaveExponent65537AndExactSize) {
  for (auto [id, bits] : {std::pair{AlgorithmId::Rsa2048, 2048}, std::pair{AlgorithmId::Rsa3072, 3072},
                          std::pair{AlgorithmId::Rsa4096, 4096}}) {
    Bytes spki = *shared_key(id).public_key_der();
    const unsigned char* p = spki.data();
    ossl::Pkey parsed(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_get_bits(parsed.get()), bits);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(parsed.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
  }
}

TEST(KeyPair, PemLinesEndInLineFeedOnly) {
  const KeyPair& ed = shared_key(AlgorithmId::Ed25519);
  std::string pub = *ed.public_key_pem();
  // 44 bytes of DER: one Base64 line of 60 characters.
  ASSERT_EQ(std::count(pub.begin(), pub.end(), '\n'), 3);
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(pub.find('\n', 27) - 27, 60u);
  EXPECT_EQ(pub.substr(pub.size() - 25), "-----END PUBLIC KEY-----\n");
  for (AlgorithmId id : {AlgorithmId::Ed25519, AlgorithmId::EcdsaP384, AlgorithmId::Rsa2048}) {
    SecretString key_pem = *shared_key(id).private_key_pem();
    std::string_view text(key_pem.data(), key_pem.size());
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_TRUE(text.ends_with("-----END PRIVATE KEY-----\n"));
    std::size_t longest = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
      longest = std::max(longest, end - start);
    }
    EXPECT_EQ(longest, 64u);
  }
}

TEST(KeyPair, RsaSignatureKeepsLeadingZeroBytes) {
  const KeyPair& key = shared_key(AlgorithmId::Rsa2048);
  // About one signature in 256 has a leading zero byte.
  for (int i = 0; i < 4096; ++i) {
    Bytes data = text_bytes("message " + std::to_string(i));
    Bytes signature = *key.sign(data);
    ASSERT_EQ(signature.size(), 256u);
    if (signature[0] == 0) {
      EXPECT_TRUE(*key.verify(data, signature));
      return;
    }
  }
  FAIL() << "no signature with a leading zero byte";
}

TEST(KeyPair, UndecodableSignaturesAreErrorsWrongOnesAreFalse) {
  const Bytes data = text_bytes("data");
  const KeyPair& p256 = shared_key(AlgorithmId::EcdsaP256);
  Bytes der_signature = *p256.sign(data);
  ASSERT_EQ(der_signature[0], 0x30);

  // The fixed-width form r || s of the same signature.
  der::Reader reader(der_signature);
  der::Element sequence = *reader.next();
  der::Reader fields = der::Reader::inside(sequence);
  Bytes fixed;
  for (int i = 0; i < 2; ++i) {
    ByteView value = *der::decode_unsigned(*fields.next());
    fixed.insert(fixed.end(), 32 - value.size(), 0);
    append(fixed, value);
  }

  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string one = "01";
  struct Case {
    const char* name;
    AlgorithmId id;
    Bytes signature;
    const char* error;  // nullptr: decodes, and is false
  } cases[] = {
      {"P-256 fixed width", AlgorithmId::EcdsaP256, fixed,
       "Invalid signature: ECDSA P-256 sig decode: signature error"},
      {"P-256 r = 0", AlgorithmId::EcdsaP256, ecdsa_sig("00", one),
       "Invalid signature: ECDSA P-256 sig decode: signature error"},
      {"P-256 s = q", AlgorithmId::EcdsaP256, ecdsa_sig(one, order),
       "Invalid signature: ECDSA P-256 sig decode: signature error"},
      {"P-256 non-minimal integer", AlgorithmId::EcdsaP256, from_hex("3007020200010201 01"),
       "Invalid signature: ECDSA P-256 sig decode: signature error"},
      {"P-256 trailing byte", AlgorithmId::EcdsaP256,
       [&] {
         Bytes b = der_signature;
         b.push_back(0);
         return b;
       }(),
       "Invalid signature: ECDSA P-256 sig decode: signature error"},
      {"P-256 in range, wrong", AlgorithmId::EcdsaP256, ecdsa_sig(one, one), nullptr},
      {"P-384 empty", AlgorithmId::EcdsaP384, {}, "Invalid signature: ECDSA P-384 sig decode: signature error"},
      {"Ed25519 63 bytes", AlgorithmId::Ed25519, Bytes(63, 1),
       "Invalid signature: Ed25519 sig decode: signature error"},
      {"Ed25519 65 bytes", AlgorithmId::Ed25519, Bytes(65, 1),
       "Invalid signature: Ed25519 sig decode: signature error"},
      {"Ed25519 64 bytes of other data", AlgorithmId::Ed25519, *shared_key(AlgorithmId::Ed25519).sign(text_bytes("x")),
       nullptr},
      {"RSA short", AlgorithmId::Rsa2048, Bytes(255, 1), nullptr},
      {"RSA empty", AlgorithmId::Rsa3072, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = shared_key(c.id).verify(data, c.signature);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Error::Kind::InvalidSignature);
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_FALSE(*result);
    }
  }
}

TEST(KeyPair, RsaKindsDifferOnlyInScheme) {
  // The same key material signs differently as RSA-3072 (PKCS#1 v1.5, SHA-384)
  // and RSA-3072-PSS; neither signature verifies under the other kind.
  const Bytes data = text_bytes("scheme");
  const KeyPair& plain = shared_key(AlgorithmId::Rsa3072);
  const KeyPair& pss = shared_key(AlgorithmId::Rsa3072Pss);
  EXPECT_EQ(*plain.public_key_der(), *pss.public_key_der());
  EXPECT_FALSE(*pss.verify(data, *plain.sign(data)));
  EXPECT_FALSE(*plain.verify(data, *pss.sign(data)));
}

}  // namespace
}  // namespace grelk::core
