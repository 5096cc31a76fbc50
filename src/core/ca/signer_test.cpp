/*
 * Checks that a Signer gives the same signatures and public keys as the key it wraps, whether that
 * key is a software PKCS#8 key or sits in a KeyStore. It also checks that its failures come out
 * with the kinds and messages callers see. FakeStore plays the KeyStore: it is backed by generated
 * KeyPairs and counts sign calls, so a test can show that a failed signature still reached the
 * store.
 */
#include "core/ca/signer.h"

#include <gtest/gtest.h>

#include <map>

#include "core/algo/key_pair.h"

namespace grelk::core {
namespace {

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A store holding software keys under ids, counting its calls.
class FakeStore : public KeyStore {
 public:
  // An id with no entry here makes both store methods answer key_not_found with that id, which the
  // Signer then wraps.
  std::map<std::string, KeyPair> keys;
  // Bumped before the lookup, so calls for unknown ids count too; public_key does not count.
  int sign_calls = 0;

  Result<Bytes, KeyStoreError> sign(const std::string& key_id, ByteView data) override {
    ++sign_calls;
    auto found = keys.find(key_id);
    if (found == keys.end()) return unexpected(KeyStoreError::key_not_found(key_id));
    auto signature = found->second.sign(data);
    if (!signature) return unexpected(KeyStoreError::signing_failed(signature.error().message()));
    return *signature;
  }

  Result<Bytes, KeyStoreError> public_key(const std::string& key_id) override {
    auto found = keys.find(key_id);
    if (found == keys.end()) return unexpected(KeyStoreError::key_not_found(key_id));
    return *found->second.public_key_der();
  }
};

TEST(Signer, SoftwareKeySignsAsTheKeyKindDoes) {
  const Bytes data = text_bytes("tbs");
  for (AlgorithmId id : {AlgorithmId::Ed25519, AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384}) {
    SCOPED_TRACE(display_name(id));
    KeyPair key = std::move(KeyPair::generate(id)).value();
    const Signer signer = Signer::software(*key.private_key_der(), id);
    EXPECT_EQ(signer.algorithm(), id);
    auto first = signer.sign(data);
    ASSERT_TRUE(first) << first.error().message();
    // Each signature re-imports the key; deterministic kinds repeat exactly.
    EXPECT_EQ(*signer.sign(data), *first);
    // The signer matches the KeyPair's own signature, so the PKCS#8 round trip changes nothing.
    EXPECT_EQ(*key.sign(data), *first);
    EXPECT_EQ(*signer.public_key_der(), *key.public_key_der());
  }
}

TEST(Signer, SoftwareKeyOfTheWrongKindFailsOnlyWhenSigning) {
  KeyPair key = std::move(KeyPair::generate(AlgorithmId::EcdsaP256)).value();
  // An EC key declared as RSA: the factory keeps the declared algorithm without looking at the
  // key.
  const Signer signer = Signer::software(*key.private_key_der(), AlgorithmId::Rsa2048);
  EXPECT_EQ(signer.algorithm(), AlgorithmId::Rsa2048);
  auto signature = signer.sign(text_bytes("tbs"));
  ASSERT_FALSE(signature);
  // The import error, unchanged.
  EXPECT_EQ(signature.error().kind(), Error::Kind::InvalidKey);
  EXPECT_EQ(signature.error().message(),
            "Invalid key: RSA PKCS#8 decode: public key error: unknown/unsupported algorithm OID: "
            "1.2.840.113549.1.1.1");
  // Five bytes that do not parse as DER fail at import, with the codec's message passed through.
  auto damaged = Signer::software(SecretBytes(Bytes{0x30, 0x80, 0, 0, 0}), AlgorithmId::Ed25519).sign({});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "Encoding error: invalid DER length encoding");
}

TEST(Signer, KeyStoreKeySignsThroughTheSharedStore) {
  auto store = std::make_shared<FakeStore>();
  store->keys.emplace("ca-1", std::move(KeyPair::generate(AlgorithmId::Ed25519)).value());
  const Signer signer = Signer::key_store("ca-1", store, AlgorithmId::Ed25519);
  const Signer missing = Signer::key_store("k1", store, AlgorithmId::Ed25519);
  // One reference is held here and one is copied into each of the two signers.
  EXPECT_EQ(store.use_count(), 3);
  EXPECT_EQ(signer.algorithm(), AlgorithmId::Ed25519);

  const Bytes data = text_bytes("tbs");
  auto signature = signer.sign(data);
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, *store->keys.at("ca-1").sign(data));
  EXPECT_EQ(*signer.public_key_der(), *store->keys.at("ca-1").public_key_der());

  auto failed = missing.sign(data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::SigningError);
  EXPECT_EQ(failed.error().message(), "Signing error: Key not found: k1");
  // One call each from signer and missing, the failed one included; the KeyPair signature compared
  // above bypasses FakeStore::sign and is not counted.
  EXPECT_EQ(store->sign_calls, 2);
  EXPECT_EQ(missing.public_key_der().error().message(), "Storage error: Key not found: k1");
}

}  // namespace
}  // namespace grelk::core
