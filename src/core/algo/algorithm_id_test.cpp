#include "core/algo/algorithm_id.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::to_hex;

// Each kind is checked both ways: its texts, the round trip through from_state_text, and the exact
// DER of its signature identifier.
TEST(AlgorithmId, TextsAndSignatureIdentifiers) {
  // Both PSS kinds share one identifier, so one expected string serves them.
  const std::string pss =
      "304106092a864886f70d01010a"
      "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503040201"
      "0500a203020120";
  struct Case {
    AlgorithmId id;
    const char* display;
    const char* state;
    std::string der;
  } cases[] = {
      {AlgorithmId::Ed25519, "Ed25519", "ed25519", "300506032b6570"},
      {AlgorithmId::EcdsaP256, "ECDSA P-256", "ecdsa-p256", "300a06082a8648ce3d040302"},
      {AlgorithmId::EcdsaP384, "ECDSA P-384", "ecdsa-p384", "300a06082a8648ce3d040303"},
      {AlgorithmId::Rsa2048, "RSA-2048", "rsa2048", "300d06092a864886f70d01010b0500"},
      {AlgorithmId::Rsa3072, "RSA-3072", "rsa3072", "300d06092a864886f70d01010c0500"},
      {AlgorithmId::Rsa4096, "RSA-4096", "rsa4096", "300d06092a864886f70d01010b0500"},
      {AlgorithmId::Rsa3072Pss, "RSA-3072-PSS", "rsa3072-pss", pss},
      {AlgorithmId::Rsa4096Pss, "RSA-4096-PSS", "rsa4096-pss", pss},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.id), c.display);
    EXPECT_EQ(state_text(c.id), c.state);
    EXPECT_EQ(from_state_text(c.state), c.id);
    EXPECT_EQ(to_hex(signature_algorithm_der(c.id)), c.der) << c.display;
  }
  EXPECT_EQ(pss_sha256_params().size(), 54u);
  // 67 is the 54 parameter bytes plus 13 bytes of SEQUENCE header and OID element.
  EXPECT_EQ(signature_algorithm_der(AlgorithmId::Rsa3072Pss).size(), 67u);
}

// Near misses of real texts: wrong case, a moved or swapped separator, the display form, an empty
// text and a trailing space.
TEST(AlgorithmId, StateTextIsExact) {
  for (const char* bad : {"RSA2048", "rsa-2048", "ecdsa_p256", "Ed25519", "", "rsa2048 "}) {
    EXPECT_FALSE(from_state_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace grelk::core
