#pragma once
// Helpers for the tests of this folder only: CA certificates made in code
// and their `ca_state` rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/algo/algorithm_id.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "db/connection.h"
#include "testing/keys.h"

namespace grelk::web::test {

struct TestCa {
  std::string id;
  std::string common_name;
  core::AlgorithmId kind = core::AlgorithmId::EcdsaP256;
  core::Certificate certificate;
};

// A CA certificate for the test key of `kind`, self-signed or signed by
// `issuer`; without `with_key_id` it carries no subjectKeyIdentifier.
inline TestCa make_ca(const std::string& id, const std::string& common_name, core::AlgorithmId kind,
                      const TestCa* issuer = nullptr, bool with_key_id = true) {
  const core::KeyPair& key = testing::test_key(kind);
  auto builder = core::CertificateBuilder::create(core::NameBuilder(common_name).organization("Grelk Test").build(),
                                                  key.public_key_der().value(), kind);
  builder.basic_constraints(true, std::nullopt)
      .key_usage(core::KeyUsage{core::KeyUsage::kKeyCertSign | core::KeyUsage::kCrlSign})
      .include_subject_key_identifier(with_key_id)
      .include_authority_key_identifier(issuer != nullptr);
  if (issuer) {
    builder.issuer_name(issuer->certificate.subject().value())
        .authority_key_identifier(core::SubjectKeyIdentifier::from_public_key(
                                      issuer->certificate.public_key_info_der())
                                      .id);
  }
  auto certificate = std::move(builder).build_and_sign(testing::test_key(issuer ? issuer->kind : kind).algorithm());
  EXPECT_TRUE(certificate) << certificate.error().message();
  return {id, common_name, kind, std::move(certificate).value()};
}

// Inserts the CA's row: its certificate (unless `certificate` is off), the
// test key of `key_kind` (its own kind by default) as PKCS#8 DER (unless
// `key` is off), and `algorithm` (the display text of its kind by default).
struct CaRow {
  bool certificate = true;
  bool key = true;
  std::optional<core::AlgorithmId> key_kind;
  std::optional<std::string> algorithm;
  std::optional<std::string> parent;

  CaRow& without_certificate() { return certificate = false, *this; }
  CaRow& without_key() { return key = false, *this; }
  CaRow& key_of(core::AlgorithmId kind) { return key_kind = kind, *this; }
  CaRow& algorithm_text(std::string text) { return algorithm = std::move(text), *this; }
  CaRow& parent_id(std::string id) { return parent = std::move(id), *this; }
};
inline void insert_ca(db::Connection& connection, const TestCa& ca, const CaRow& row = {}) {
  auto key_der = testing::test_key(row.key_kind.value_or(ca.kind)).private_key_der().value();
  db::Params params;
  params.text(ca.id)
      .text(ca.common_name)
      .bytea(row.certificate ? std::optional<ByteView>(ca.certificate.der()) : std::nullopt)
      .bytea(row.key ? std::optional<ByteView>(key_der.view()) : std::nullopt)
      .text(row.algorithm.value_or(std::string(core::display_name(ca.kind))))
      .text(row.parent);
  auto inserted = connection.execute(
      "INSERT INTO ca_state (ca_id, ca_type, common_name, certificate_der, encrypted_private_key, algorithm, "
      "parent_ca_id) VALUES ($1, 'root', $2, $3, $4, $5, $6)",
      params);
  ASSERT_TRUE(inserted) << inserted.error().debug();
}

}  // namespace grelk::web::test
