// Reading back CRLs made elsewhere, and checking them against their CA.

#include "core/crl/crl.h"

#include <gtest/gtest.h>

#include "core/crl/builder.h"
#include "core/encoding/pem.h"
#include "testing/ca_fixtures.h"

namespace grelk::core::crl {
namespace {

using grelk::testing::test_key;

Certificate ca_certificate(AlgorithmId kind, const std::string& common_name) {
  return ca_test::sign_ca(ca_test::ca_builder(kind, common_name), kind);
}

// A CRL as another tool would sign it: `entries` entries, under `issuer`,
// with the test key of `kind`.
std::string crl_pem_of(AlgorithmId kind, ByteView issuer, std::optional<std::uint64_t> number, std::size_t entries) {
  CrlBuilder builder;
  builder.issuer.assign(issuer.begin(), issuer.end());
  builder.crl_number = number.value_or(0);
  builder.this_update = {1'760'000'000, 0};
  builder.next_update = UtcDateTime{1'760'086'400, 0};
  for (std::size_t i = 0; i < entries; ++i) {
    builder.entries.push_back({Bytes{0x01, static_cast<std::uint8_t>(i)}, {1'759'000'000, 0}, std::nullopt,
                               std::nullopt, std::nullopt});
  }
  return crl_pem(builder.sign(test_key(kind).algorithm()).value());
}

TEST(Crl, ReadsNumberDatesAndCountAndChecksItsIssuer) {
  const Certificate ca = ca_certificate(AlgorithmId::EcdsaP256, "Offline Root");
  const std::string text = "text before the block\n" + crl_pem_of(AlgorithmId::EcdsaP256, ca.subject_der(), 4096, 3);
  auto crl = Crl::from_pem(text);
  ASSERT_TRUE(crl) << crl.error().message();
  EXPECT_EQ(crl->number(), 4096u);
  EXPECT_EQ(crl->this_update(), (UtcDateTime{1'760'000'000, 0}));
  EXPECT_EQ(crl->next_update(), (UtcDateTime{1'760'086'400, 0}));
  EXPECT_EQ(crl->entry_count(), 3u);
  EXPECT_EQ(crl->der(), pem::parse(text).blocks.front().der);
  EXPECT_TRUE(crl->check_issued_by(ca));

  // Another CA's name, or this CA's name under another key.
  const Certificate stranger = ca_certificate(AlgorithmId::Ed25519, "Stranger");
  auto foreign = Crl::from_pem(crl_pem_of(AlgorithmId::Ed25519, stranger.subject_der(), 1, 0));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->check_issued_by(ca).error().kind(), Error::Kind::InvalidCertificate);
  EXPECT_EQ(foreign->check_issued_by(ca).error().text(), "CRL issuer does not match the certificate");
  auto forged = Crl::from_pem(crl_pem_of(AlgorithmId::Ed25519, ca.subject_der(), 1, 0));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->check_issued_by(ca).error().kind(), Error::Kind::InvalidSignature);
  EXPECT_EQ(forged->check_issued_by(ca).error().text(), "CRL signature does not verify with the certificate");
}

TEST(Crl, KeepsItsOwnBlockAndTellsWhichSerialsItLists) {
  const Certificate ca = ca_certificate(AlgorithmId::EcdsaP256, "Offline Root");
  const std::string block = crl_pem_of(AlgorithmId::EcdsaP256, ca.subject_der(), 7, 2) + "\n";
  const std::string certificate_pem = encode_certificate_pem(ca).value();
  for (const std::string& text : {block, "notes\r\n" + block + certificate_pem, block + "junk"}) {
    auto crl = Crl::from_pem(text);
    ASSERT_TRUE(crl) << crl.error().message();
    EXPECT_EQ(crl->pem(), block);
  }

  auto crl = Crl::from_pem(block).value();
  auto with_serial = [](Bytes serial) {
    return ca_test::sign_ca(ca_test::ca_builder(AlgorithmId::EcdsaP256, "Listed").serial_number(SerialNumber(serial)),
                            AlgorithmId::EcdsaP256);
  };
  EXPECT_TRUE(crl.lists(with_serial({0x01, 0x00})));
  EXPECT_TRUE(crl.lists(with_serial({0x01, 0x01})));
  EXPECT_FALSE(crl.lists(with_serial({0x01, 0x02})));
  EXPECT_FALSE(crl.lists(with_serial({0x01})));
}

TEST(Crl, WhatIsNotExactlyOneCrlIsRefused) {
  const Certificate ca = ca_certificate(AlgorithmId::EcdsaP256, "Offline Root");
  Bytes trailing = pem::parse(crl_pem_of(AlgorithmId::EcdsaP256, ca.subject_der(), 1, 0)).blocks.front().der;
  trailing.push_back(0);
  const struct {
    const char* name;
    std::string text;
    const char* message_start;
  } cases[] = {
      {"no block", "BEGIN X509 CRL END X509 CRL", "CRL PEM does not decode: no PEM block"},
      {"damaged body", "-----BEGIN X509 CRL-----\n@@@@\n-----END X509 CRL-----\n", "CRL PEM does not decode: "},
      {"empty block", "-----BEGIN X509 CRL-----\n-----END X509 CRL-----\n", "Not a CRL: "},
      {"certificate first", encode_certificate_pem(ca).value(), "Not a CRL: "},
      {"trailing byte", pem::encode("X509 CRL", trailing, pem::LineStyle::kCrl),
       "Not a CRL: trailing data at DER byte "},
  };
  for (const auto& c : cases) {
    auto crl = Crl::from_pem(c.text);
    ASSERT_FALSE(crl) << c.name;
    EXPECT_EQ(crl.error().kind(), Error::Kind::Decoding) << c.name;
    EXPECT_TRUE(crl.error().text().starts_with(c.message_start)) << c.name << ": " << crl.error().text();
  }
}

}  // namespace
}  // namespace grelk::core::crl
