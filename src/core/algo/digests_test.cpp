// SHA-256 against the published FIPS 180 examples, written over whatever the
// destination held before; and a library context without SHA-256, where the
// digest is an error.

#include "core/algo/digests.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <string>

#include "core/encoding/hex.h"

namespace grelk::core {
namespace {

TEST(Digests, Sha256MatchesThePublishedExamples) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256Digest digest;
    // Prefilling with 0xee makes a call that reported success without writing the digest show up
    // as a mismatch.
    digest.fill(0xee);
    // The input size in the failure message tells the cases apart, the million-byte one included.
    ASSERT_TRUE(sha256_into(as_bytes(c.input), digest)) << c.input.size();
    EXPECT_EQ(hex::encode(digest), c.digest) << c.input.size();
  }
}

TEST(Digests, Sha256WithoutAProviderIsAnError) {
  OSSL_LIB_CTX* without_digests = OSSL_LIB_CTX_new();
  ASSERT_NE(without_digests, nullptr);
  // The null provider offers no algorithms, so this context has no SHA-256.
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(without_digests, "null");
  ASSERT_NE(null_provider, nullptr);
  // Made the default so that the EVP_sha256() fetch inside sha256_into resolves against it and
  // fails.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(without_digests);
  Sha256Digest digest{};
  auto failed = sha256_into(as_bytes("abc"), digest);
  // Restored before any assertion, so a failing ASSERT cannot leave later tests running on the
  // empty context.
  OSSL_LIB_CTX_set0_default(previous);
  OSSL_PROVIDER_unload(null_provider);
  OSSL_LIB_CTX_free(without_digests);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Encoding error: SHA-256 could not be computed");
}

}  // namespace
}  // namespace grelk::core
