// test-labels: interop
// The container against an independent implementation: python3 with
// argon2-cffi for Argon2id and python3-cryptography for AES-GCM, and the
// argon2 command for the key derivation alone.
#include <gtest/gtest.h>

#include "common/encryption.h"
#include "common/test_support.h"
#include "core/encoding/hex.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

using grelk::testing::run;

// argv: mode passphrase hex-input. Prints hex output.
constexpr const char* kPython = R"(
import sys, hashlib, os
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, pw, data = sys.argv[1], sys.argv[2].encode(), bytes.fromhex(sys.argv[3])
def kdf(salt):
    return hash_secret_raw(pw, salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32, type=Type.ID, version=19)
if mode == "open":
    assert data[:11] == b"GRELK_ENCV2"
    salt, nonce, body = data[11:27], data[27:39], data[39:]
    out = AESGCM(kdf(salt)).decrypt(nonce, body, None)
elif mode == "seal":
    salt, nonce = os.urandom(16), os.urandom(12)
    out = b"GRELK_ENCV2" + salt + nonce + AESGCM(kdf(salt)).encrypt(nonce, data, None)
elif mode == "seal-legacy":
    nonce = os.urandom(12)
    out = b"GRELK_ENC" + nonce + AESGCM(hashlib.sha256(pw).digest()).encrypt(nonce, data, None)
print(out.hex())
)";

// Runs the Python script with the input passed as hex on the command line, drops trailing newlines
// from its output and decodes it. A bad exit status is reported without stopping the test. Output
// that does not decode gives empty bytes, so the caller's comparison fails rather than throwing.
Bytes python(const std::string& mode, const std::string& passphrase, ByteView input) {
  auto r = run({"/usr/bin/python3", "-c", kPython, mode, passphrase, hex::encode(input)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n')) out.pop_back();
  return hex::decode(out).value_or(Bytes{});
}

// A text of more than a thousand bytes spans many 16-byte AES blocks, not one.
const Bytes kPlain = [] {
  std::string s = "archive bytes with UTF-8 \xC3\xA9 and a zero \0 byte";
  s += std::string(1000, 'x');
  return Bytes(s.begin(), s.end());
}();

TEST(ContainerInterop, OurContainerOpensElsewhere) {
  // The passphrase is not ASCII; the script encodes its argument as UTF-8, so both sides must feed
  // Argon2 the same bytes.
  auto sealed = encrypt_data(kPlain, "pässwörd");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(python("open", "pässwörd", *sealed), kPlain);
}

TEST(ContainerInterop, ForeignContainersOpenHere) {
  // The script picks its own random salt and nonce, so only the layout and the key derivation are
  // shared.
  Bytes current = python("seal", "s3cret", kPlain);
  auto opened = decrypt_data(current, "s3cret");
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(test::plain_copy(*opened), kPlain);

  Bytes legacy = python("seal-legacy", "s3cret", kPlain);
  // Confirms the script wrote the older form: nine prefix bytes with no "V2".
  ASSERT_EQ(as_text(ByteView(legacy).first(9)), "GRELK_ENC");
  // The capture starts before decrypting so that it records the legacy warning.
  test::LogCapture logs;
  auto old = decrypt_data(legacy, "s3cret");
  ASSERT_TRUE(old) << old.error().debug();
  EXPECT_EQ(test::plain_copy(*old), kPlain);
  EXPECT_TRUE(logs.has(log::Level::Warn,
                       "Decrypting legacy v1 backup — re-encrypt with current version for stronger key derivation"));
}

TEST(ContainerInterop, KeyDerivationMatchesTheArgon2Command) {
  const std::string salt = "0123456789abcdef";
  auto key = derive_key("password", as_bytes(salt));
  ASSERT_TRUE(key);
  // -m 16 is 2^16 KiB; -r prints the raw hash in hex.
  auto r = run({"argon2", salt, "-id", "-t", "3", "-m", "16", "-p", "4", "-l", "32", "-v", "13", "-r"}, "password");
  ASSERT_EQ(r.status, 0) << r.err;
  // The command ends its output with a newline.
  EXPECT_EQ(r.out, hex::encode(key->view()) + "\n");
}

}  // namespace
}  // namespace grelk::common
