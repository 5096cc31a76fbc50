/*
 * Checks the backup container through its three entry points: a round trip with a fresh salt and
 * nonce each time, opening with a wrong passphrase or damaged bytes, the order in which
 * decrypt_data reports format faults, the warning and detection of the older form, and how the
 * derived key depends on passphrase and salt. Byte offsets follow the current layout: 11 bytes of
 * prefix, salt at 11 to 27, nonce at 27 to 39, then the ciphertext and a 16-byte tag.
 */
#include "common/encryption.h"

#include <gtest/gtest.h>

#include "common/test_support.h"

namespace grelk::common {
namespace {

const std::string kLegacyWarning =
    "Decrypting legacy v1 backup — re-encrypt with current version for stronger key derivation";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes with_zeros(std::string_view prefix, std::size_t total) {
  Bytes b = bytes_of(prefix);
  b.resize(total, 0);
  return b;
}

TEST(Container, SealsAndOpensWithFreshSaltAndNonce) {
  const Bytes plain = bytes_of("the archive bytes \x00\x01\x02 and more");
  auto first = encrypt_data(plain, "correct horse");
  auto second = encrypt_data(plain, "correct horse");
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE(second);
  // The overhead is fixed: 11 prefix bytes, 16 of salt, 12 of nonce and 16 of tag make 55, and GCM
  // ciphertext is as long as the plaintext.
  EXPECT_EQ(first->size(), plain.size() + 55);
  EXPECT_EQ(as_text(ByteView(*first).first(11)), "GRELK_ENCV2");
  // New salt and nonce every time.
  EXPECT_NE(Bytes(first->begin() + 11, first->begin() + 27), Bytes(second->begin() + 11, second->begin() + 27));
  EXPECT_NE(Bytes(first->begin() + 27, first->begin() + 39), Bytes(second->begin() + 27, second->begin() + 39));
  for (const Bytes* sealed : {&*first, &*second}) {
    auto opened = decrypt_data(*sealed, "correct horse");
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(test::plain_copy(*opened), plain);
  }

  // A wrong passphrase gives a Decryption error whose text starts with "Decryption failed: ", the
  // same kind a damaged container gets.
  auto wrong = decrypt_data(*first, "wrong horse");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Decryption);
  EXPECT_EQ(wrong.error().text().rfind("Decryption failed: ", 0), 0u) << wrong.error().text();

  Bytes damaged = *first;
  // The last byte belongs to the tag, so flipping one bit must fail authentication.
  damaged.back() ^= 1;
  EXPECT_FALSE(decrypt_data(damaged, "correct horse"));
}

TEST(Container, EmptyPassphraseAndEmptyPlaintextAreValid) {
  auto sealed = encrypt_data({}, "");
  ASSERT_TRUE(sealed);
  // With nothing to seal, only the 55 bytes of prefix, salt, nonce and tag remain.
  EXPECT_EQ(sealed->size(), 55u);
  auto opened = decrypt_data(*sealed, "");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // A single space is a different passphrase from the empty one, so the key differs and the tag
  // check fails.
  EXPECT_FALSE(decrypt_data(*sealed, " "));
}

// The order in the table is the order of the checks: a missing passphrase is reported even for
// data that is no container, then the shared nine-byte prefix, then the length, then
// authentication.
TEST(Container, FormatChecksInTheirOrder) {
  struct Case {
    Bytes data;
    std::optional<std::string_view> passphrase;
    std::string expected;  // message, or its prefix when it ends in ": "
  } cases[] = {
      {bytes_of("not a container at all"), std::nullopt, "Decryption error: Passphrase required for decryption"},
      {bytes_of("GRELK_ENCV2"), std::nullopt, "Decryption error: Passphrase required for decryption"},
      {bytes_of(""), "pw", "Decryption error: Invalid encrypted data format"},
      {bytes_of("GRELK_EN"), "pw", "Decryption error: Invalid encrypted data format"},
      {bytes_of("grelk_encv2 and then some bytes to be long enough"), "pw",
       "Decryption error: Invalid encrypted data format"},
      {bytes_of("GRELK_ENC"), "pw", "Decryption error: Encrypted data too short"},
      {bytes_of("GRELK_ENCV"), "pw", "Decryption error: Encrypted data too short"},
      {with_zeros("GRELK_ENCV2", 38), "pw", "Decryption error: Encrypted data too short"},
      {with_zeros("GRELK_ENC", 20), "pw", "Decryption error: Encrypted data too short"},
      // Long enough to try, but there is no tag to check.
      {with_zeros("GRELK_ENCV2", 39), "pw", "Decryption error: Decryption failed: "},
      {with_zeros("GRELK_ENC", 21), "pw", "Decryption error: Decryption failed: "},
  };
  for (const auto& c : cases) {
    auto r = decrypt_data(c.data, c.passphrase);
    ASSERT_FALSE(r) << c.expected;
    // An expected text ending in ": " is matched as a prefix, since the rest comes from the cipher
    // library.
    if (c.expected.ends_with(": ")) {
      EXPECT_EQ(r.error().message().rfind(c.expected, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
}

TEST(Container, LegacyFormWarnsOnceBeforeDecrypting) {
  // A wrong passphrase still logs the warning: it comes before the tag check.
  Bytes legacy = with_zeros("GRELK_ENC", 21 + 20);
  // Index 9 is the first nonce byte of the older form; 41 bytes clears the 21-byte minimum, so the
  // open reaches the tag check.
  legacy[9] = 'x';
  test::LogCapture logs;
  EXPECT_FALSE(decrypt_data(legacy, "pw"));
  EXPECT_EQ(logs.count(log::Level::Warn, kLegacyWarning), 1);
  EXPECT_EQ(logs.lines.at(0).origin, "grelk_common::backup");

  // An older container whose nonce starts with "V2" reads as the current
  // form: no warning, and it does not open.
  Bytes ambiguous = with_zeros("GRELK_ENCV2", 21 + 40);
  logs.lines.clear();
  EXPECT_FALSE(decrypt_data(ambiguous, "pw"));
  EXPECT_EQ(logs.count(log::Level::Warn, kLegacyWarning), 0);
}

TEST(Container, DerivedKeyDependsOnPassphraseAndSalt) {
  // The two salts differ only in their last byte, and the two passphrases differ only in a
  // trailing character.
  const Bytes salt(16, 7);
  Bytes other_salt(16, 7);
  other_salt[15] = 8;
  auto a = derive_key("pw", salt);
  auto b = derive_key("pw", salt);
  auto c = derive_key("pw", other_salt);
  auto d = derive_key("pw2", salt);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == *d);

  auto bad = derive_key("pw", Bytes(3, 0));  // Argon2 refuses salts under 8 bytes
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::KeyDerivation);
  EXPECT_EQ(bad.error().text().rfind("Argon2 hash: ", 0), 0u);
}

}  // namespace
}  // namespace grelk::common
