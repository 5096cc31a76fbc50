// test-labels: db interop
// Administrator certificates issued from CA rows, checked by openssl, and
// the administrator rows as psql reads them back.
#include "web/enrollment/admin_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/encoding/hex.h"
#include "testing/database.h"
#include "testing/testing.h"
#include "web/enrollment/bootstrap.h"
#include "web/enrollment/test_support.h"

namespace grelk::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::TestDatabase;
using test::CaRow;
using test::insert_ca;
using test::make_ca;
using test::TestCa;

std::string upper_hex_with_colons(ByteView bytes) {
  std::string hex = hex::encode_upper(bytes), out;
  // The first pair gets no separator because i is zero, and each later pair is prefixed with a
  // colon: bytes 0x0a, 0xbc give "0A" then ":BC", so "0A:BC", the form openssl prints key
  // identifiers in.
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
  return out;
}

class AdminRecords : public ::testing::Test {
 protected:
  // Relies on database_ being declared before connection_: members are built in declaration order,
  // so the database already exists when its URL is read here.
  AdminRecords() : connection_(db::Connection::open(database_.url()).value()) {}

  // Every call uses the same fixed test key of `key_kind`, the same subject and e-mail, and 365
  // days, so a test varies only the CA row it names.
  Result<IssuedAdminCertificate, EnrollmentError> issue(const std::string& ca_id,
                                                        core::AlgorithmId key_kind = core::AlgorithmId::EcdsaP256) {
    const auto& key = grelk::testing::test_key(key_kind);
    return issue_admin_certificate(connection_, ca_id, admin_subject("Ops Person", "ops@example.test"),
                                   key.public_key_der().value(), key_kind, "ops@example.test", 365);
  }

  // The user rows of `username` holding `issued`, and its certificate row.
  Result<void, db::ClientError> record(const IssuedAdminCertificate& issued, const std::string& username,
                                       const std::string& fingerprint) {
    return create_admin_user(connection_, issued,
                             NewAdminUser{username, "Ops Person", "ops@example.test", fingerprint, issued.subject_dn,
                                          issued.issuer_dn, issued.serial_hex, issued.not_before, issued.not_after});
  }

  TestDatabase database_;
  db::Connection connection_;
  // Holds the PEM files that openssl reads in the chaining test.
  TempDir dir_;
};

TEST_F(AdminRecords, CertificateChainsToItsCaAndIsRecorded) {
  struct Case {
    core::AlgorithmId ca_kind;
    // Whether the CA certificate carries a subject key identifier; without one, the expected
    // authority key identifier is derived from the CA's public key.
    bool ca_key_id;
  } cases[] = {
      {core::AlgorithmId::EcdsaP256, true},
      {core::AlgorithmId::EcdsaP384, true},
      {core::AlgorithmId::Rsa2048, true},
      {core::AlgorithmId::EcdsaP256, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Ids run ca-1 to ca-4, so each case inserts its own CA row and records its own username in
    // the one database.
    const std::string id = "ca-" + std::to_string(++n);
    SCOPED_TRACE(id);
    // Attributes in an order of their own: the issuer must be this Name, byte for byte.
    const TestCa ca = make_ca(id, "Ops CA " + id, c.ca_kind, nullptr, c.ca_key_id);
    insert_ca(connection_, ca);
    auto issued = issue(id);
    ASSERT_TRUE(issued) << issued.error().debug();

    const auto ca_pem = dir_ / (id + ".pem"), admin_pem = dir_ / (id + "-admin.pem");
    grelk::testing::write_file(ca_pem, core::encode_certificate_pem(ca.certificate).value());
    auto admin = core::Certificate::from_der(issued->certificate_der).value();
    grelk::testing::write_file(admin_pem, core::encode_certificate_pem(admin).value());
    // Passes only if the certificate chains to this CA and is fit for client authentication.
    auto verified = run({"openssl", "verify", "-purpose", "sslclient", "-CAfile", ca_pem.string(), admin_pem.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    auto text = run({"openssl", "x509", "-in", admin_pem.string(), "-noout", "-text", "-nameopt", "RFC2253"});
    // With RFC2253 naming, openssl prints the attributes in reverse of their encoded order, so
    // emailAddress comes first.
    EXPECT_THAT(text.out, HasSubstr("Subject: emailAddress=ops@example.test,CN=Ops Person,O=GRELK Administrators"));
    EXPECT_THAT(text.out, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
    EXPECT_THAT(text.out, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Client Authentication\n"));
    // An end-entity certificate: it carries no basic constraints at all.
    EXPECT_THAT(text.out, Not(HasSubstr("Basic Constraints")));
    // The CA's own subject key identifier when it has one; in the last case value_or falls back to
    // the identifier computed from its public key, which the issued certificate must carry all the
    // same.
    const Bytes ca_key_id = ca.certificate.subject_key_identifier().value_or(
        core::SubjectKeyIdentifier::from_public_key(ca.certificate.public_key_info_der()).id);
    EXPECT_THAT(text.out, HasSubstr("Authority Key Identifier: \n                " +
                                    upper_hex_with_colons(ca_key_id)));
    EXPECT_EQ(Bytes(admin.issuer_der().begin(), admin.issuer_der().end()),
              Bytes(ca.certificate.subject_der().begin(), ca.certificate.subject_der().end()));

    // 365 days of 86,400 seconds each is 31,536,000 seconds.
    EXPECT_EQ(issued->not_after.seconds - issued->not_before.seconds, 31'536'000);
    EXPECT_EQ(admin.not_before(), issued->not_before);
    EXPECT_EQ(admin.not_after(), issued->not_after);
    EXPECT_EQ(issued->serial_hex, hex::encode(admin.serial_bytes()));
    EXPECT_EQ(issued->subject_dn, "CN=Ops Person");
    EXPECT_EQ(issued->issuer_dn, "Ops CA " + id);
    // Issuing writes no row; the certificates row appears only with the user rows that record()
    // writes.
    EXPECT_EQ(database_.psql("SELECT count(*) FROM certificates WHERE serial = '" + issued->serial_hex + "'"), "0\n");
    ASSERT_TRUE(record(*issued, "ops-" + id, compute_cert_fingerprint(issued->certificate_der)));
    // psql joins columns with "|" and shows booleans as t and f; the algorithm column holds the
    // display name of the CA's kind.
    EXPECT_EQ(database_.psql("SELECT issuer_id, subject_cn, subject_dn, algorithm, profile, revoked, contact_email, "
                             "encode(certificate_der, 'hex'), extract(epoch from not_after - not_before) "
                             "FROM certificates WHERE serial = '" + issued->serial_hex + "'"),
              id + "|ops@example.test|CN=Ops Person|" + std::string(core::display_name(c.ca_kind)) +
                  "|admin|f|ops@example.test|" + hex::encode(issued->certificate_der) + "|31536000.000000\n");
  }
}

TEST_F(AdminRecords, CaRowsThatCannotIssueAreRefusedAndNothingIsRecorded) {
  const TestCa ca = make_ca("ops", "Ops CA", core::AlgorithmId::EcdsaP256);
  const TestCa edwards = make_ca("ed", "Edwards CA", core::AlgorithmId::Ed25519);
  // A row without a key reads as not available, the same message as a row that does not exist.
  insert_ca(connection_, make_ca("keyless", "Keyless CA", core::AlgorithmId::EcdsaP256), CaRow().without_key());
  insert_ca(connection_, edwards);
  insert_ca(connection_, make_ca("pss", "PSS CA", core::AlgorithmId::Rsa3072Pss));
  // The row's algorithm text is taken as written, so this lower-case spelling is refused as
  // unsupported even though the key and certificate are P-256.
  insert_ca(connection_, ca, CaRow().algorithm_text("ecdsa p-256"));
  // The certificate column is NULL, so reading the row fails with the client's decode error, which
  // names the column.
  insert_ca(connection_, make_ca("no-cert", "No Certificate CA", core::AlgorithmId::EcdsaP256), CaRow().without_certificate());
  // The key imports as the kind the row names, but it belongs to no certificate of this CA, so
  // issuance stops at the key check.
  insert_ca(connection_, make_ca("foreign-key", "Foreign Key CA", core::AlgorithmId::EcdsaP384),
            CaRow().key_of(core::AlgorithmId::EcdsaP256).algorithm_text("ECDSA P-256"));
  insert_ca(connection_, make_ca("wrong-key", "Wrong Key CA", core::AlgorithmId::EcdsaP256),
            CaRow().key_of(core::AlgorithmId::EcdsaP384).algorithm_text("ECDSA P-384"));

  struct Case {
    std::string ca_id;
    std::string message;
  } cases[] = {
      {"missing", "CA not found or not available: missing"},
      {"keyless", "CA not found or not available: keyless"},
      {"ed", "Unsupported algorithm: Ed25519"},
      {"pss", "Unsupported algorithm: RSA-3072-PSS"},
      {"ops", "Unsupported algorithm: ecdsa p-256"},
      {"no-cert", "column \"certificate_der\""},
      // The key reads as the kind the row names, but is not its certificate's.
      {"foreign-key", "CA private key does not match its certificate: foreign-key"},
      {"wrong-key", "CA private key does not match its certificate: wrong-key"},
  };
  // Each refusal is checked separately, and the count below shows that none of them left a
  // certificates row.
  for (const Case& c : cases) {
    auto issued = issue(c.ca_id);
    ASSERT_FALSE(issued) << c.ca_id;
    EXPECT_THAT(issued.error().message(), HasSubstr(c.message)) << c.ca_id;
  }
  EXPECT_EQ(database_.psql("SELECT count(*) FROM certificates"), "0\n");
}

// Each id's chain is read back as the common names of its certificates, CA first.
TEST_F(AdminRecords, ChainFollowsParentsUntilAMissingOrRepeatedOne) {
  const TestCa root = make_ca("root", "Root", core::AlgorithmId::EcdsaP256);
  const TestCa middle = make_ca("middle", "Middle", core::AlgorithmId::EcdsaP256, &root);
  const TestCa issuing = make_ca("issuing", "Issuing", core::AlgorithmId::EcdsaP256, &middle);
  insert_ca(connection_, root);
  insert_ca(connection_, middle, CaRow().parent_id("root"));
  insert_ca(connection_, issuing, CaRow().parent_id("middle"));
  // This row has no certificate, so it is passed over, but its parent link is still followed:
  // under-bare yields Under Bare, then Root.
  insert_ca(connection_, make_ca("bare-middle", "Bare", core::AlgorithmId::EcdsaP256),
            CaRow().without_certificate().parent_id("root"));
  insert_ca(connection_, make_ca("under-bare", "Under Bare", core::AlgorithmId::EcdsaP256),
            CaRow().parent_id("bare-middle"));
  // The parent "gone" has no row, so the chain ends after the orphan's own certificate.
  insert_ca(connection_, make_ca("orphan", "Orphan", core::AlgorithmId::EcdsaP256), CaRow().parent_id("gone"));
  // a names b and b names a: the walk takes A, then B, then meets a again and stops.
  insert_ca(connection_, make_ca("a", "A", core::AlgorithmId::EcdsaP256), CaRow().parent_id("b"));
  insert_ca(connection_, make_ca("b", "B", core::AlgorithmId::EcdsaP256), CaRow().parent_id("a"));
  insert_ca(connection_, make_ca("self", "Self", core::AlgorithmId::EcdsaP256), CaRow().parent_id("self"));

  auto common_names = [&](const std::string& id) {
    std::vector<std::string> names;
    auto chain = get_ca_chain(connection_, id);
    // On failure the expectation records the error and an empty list is compared, so the remaining
    // checks still run.
    EXPECT_TRUE(chain) << chain.error().debug();
    for (const Bytes& der : chain.value_or(std::vector<Bytes>{})) {
      auto certificate = core::Certificate::from_der(der).value();
      names.push_back(core::DistinguishedName::from_x509_name(certificate.subject().value()).value().common_name);
    }
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(common_names("issuing"), (Names{"Issuing", "Middle", "Root"}));
  EXPECT_EQ(common_names("under-bare"), (Names{"Under Bare", "Root"}));
  EXPECT_EQ(common_names("orphan"), (Names{"Orphan"}));
  EXPECT_EQ(common_names("a"), (Names{"A", "B"}));
  EXPECT_EQ(common_names("self"), (Names{"Self"}));
  EXPECT_EQ(common_names("missing"), (Names{}));
}

TEST_F(AdminRecords, OnlyActiveUsersWithAnActiveOwnerRoleCount) {
  auto has = [&] { return has_admin_users(connection_).value(); };
  EXPECT_FALSE(has());
  // Inactive user with an active role, active user with an inactive role, active user with another
  // role: none of these counts.
  database_.psql(
      "INSERT INTO mtls_users (id, username, display_name, is_active) VALUES (1, 'gone', 'Gone', false), "
      "(2, 'idle', 'Idle', true), (3, 'viewer', 'Viewer', true);"
      "INSERT INTO mtls_user_roles (user_id, role_name, is_active) VALUES (1, 'ca_owner', true), "
      "(2, 'ca_owner', false), (3, 'viewer', true)");
  EXPECT_FALSE(has());
  // No is_active is given, so the column's default applies, and has() turning true shows that
  // default counts as active.
  database_.psql("INSERT INTO mtls_user_roles (user_id, role_name) VALUES (3, 'ca_owner')");
  EXPECT_TRUE(has());
}

TEST_F(AdminRecords, CertificateAndUserRowsAreWrittenTogetherOrNotAtAll) {
  insert_ca(connection_, make_ca("ops-ca", "Ops CA", core::AlgorithmId::EcdsaP256));
  auto first = issue("ops-ca");
  ASSERT_TRUE(first) << first.error().debug();
  // A fixed 64-digit fingerprint, reused below to make the second user's mapping collide.
  ASSERT_TRUE(record(*first, "ops", std::string(64, 'a')));
  // Joining certificates ON true gives one row only because exactly one certificate row exists;
  // last_used_at prints empty because it is NULL.
  EXPECT_EQ(database_.psql("SELECT u.username, u.display_name, u.email, u.is_active, r.role_name, r.ca_id IS NULL, "
                           "r.granted_by = u.id, r.is_active, m.cert_fingerprint = repeat('a', 64), m.subject_dn, "
                           "m.issuer_dn, m.serial_number = c.serial, m.not_before = c.not_before, "
                           "m.not_after = c.not_after, m.is_active, m.last_used_at, c.revoked "
                           "FROM mtls_users u JOIN mtls_user_roles r ON r.user_id = u.id "
                           "JOIN mtls_user_cert_mappings m ON m.user_id = u.id JOIN certificates c ON true"),
            "ops|Ops Person|ops@example.test|t|ca_owner|t|t|t|t|CN=Ops Person|Ops CA|t|t|t|t||f\n");

  // The mapping of a second user fails (the fingerprint is taken): its
  // user row and its certificate row go too.
  auto second = issue("ops-ca");
  ASSERT_TRUE(second) << second.error().debug();
  // The duplicate fingerprint breaks the mapping insert, and the transaction takes the user row
  // and the certificate row written before it down as well.
  auto failed = record(*second, "second", std::string(64, 'a'));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("duplicate key"));
  EXPECT_EQ(database_.psql("SELECT string_agg(username, ','), count(*) FROM mtls_users"), "ops|1\n");
  EXPECT_EQ(database_.psql("SELECT count(*) FROM mtls_user_roles"), "1\n");
  // Only the first enrollment's certificate row survives.
  EXPECT_EQ(database_.psql("SELECT serial FROM certificates"), first->serial_hex + "\n");
}

TEST(AdminFingerprint, IsTheSha256OfTheDerInLowerCaseHex) {
  TempDir dir;
  const TestCa ca = make_ca("root", "Root", core::AlgorithmId::EcdsaP256);
  grelk::testing::write_file(dir / "ca.der", ca.certificate.der());
  // openssl dgst -r prints the lower-case hex digest, a space, "*" and the path, which is the form
  // rebuilt below.
  auto digest = run({"openssl", "dgst", "-sha256", "-r", (dir / "ca.der").string()});
  ASSERT_EQ(digest.status, 0) << digest.err;
  EXPECT_EQ(compute_cert_fingerprint(ca.certificate.der()) + " *" + (dir / "ca.der").string() + "\n", digest.out);
}

}  // namespace
}  // namespace grelk::web
