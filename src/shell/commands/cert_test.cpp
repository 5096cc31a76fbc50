/*
 * Tests the `cert` command's subcommand routing and its `issue` path: quick issuing with `-q`, the
 * interactive wizard driven by a fake terminal, the profile table, option parsing, and the
 * refusals that leave state unchanged. Each test runs `cmd_cert` (and `cmd_ca` to make CAs) inside
 * a fixture that owns a state directory. It then checks the printed text, the stored records, the
 * files written under certs/, and the issued certificate parsed with OpenSSL. Serials are handed
 * out in order ("001", "002", ...) across all CAs, so many cases work out the expected serial by
 * counting the issues made earlier in the same test.
 */
#include "shell/commands/cert.h"

#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/der/writer.h"
#include "core/encoding/hex.h"
#include "shell/commands/ca.h"
#include "shell/commands/command_test_support.h"
#include "shell/terminal/text.h"
#include "testing/keys.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;
using test::parse_x509;

// Fixture helpers that run handlers and reach into the state a test has built; `record` and
// `issued` assume the serial exists.
class CertIssue : public test::StateFixture {
 protected:
  test::HandlerRun cert(std::vector<std::string> words) { return run_handler(cmd_cert, std::move(words)); }
  // Runs `ca` with the given words and returns the id of the newest CA, or an empty string when
  // the state holds no CA at all.
  std::string make_ca(std::vector<std::string> words) {
    auto created = run_handler(cmd_ca, std::move(words));
    EXPECT_TRUE(created.result) << created.error();
    return state().list_cas().empty() ? std::string() : newest_ca_id();
  }
  // Needs at least one CA, since it dereferences the pick. The strict comparison keeps the first
  // CA seen when two share a `created_at`.
  std::string newest_ca_id() {
    const StoredCa* newest = nullptr;
    for (const auto& [id, ca] : state().cas()) {
      if (!newest || newest->created_at < ca.created_at) newest = &ca;
    }
    return newest->id;
  }
  const StoredCertificate& record(const std::string& serial) { return *state().get_certificate(serial).value(); }
  test::X509Ptr issued(const std::string& serial) { return parse_x509(*record(serial).certificate_pem); }

  // A CA record made in code with the given subject, with or without its key identifier.
  std::string add_code_made_ca(const std::string& id, const core::RdnSequence& subject, bool key_identifier) {
    // Builds a self-signed CA certificate with basic constraints set and no path length, using the
    // shared P-256 test key. Both key identifiers are kept together or left out together. It
    // bypasses the `ca` command, so the record only has the fields set below.
    const core::KeyPair& key = testing::test_key(AlgorithmId::EcdsaP256);
    auto certificate =
        core::CertificateBuilder::create(core::NameBuilder("unused").build(), key.public_key_der().value(),
                                         AlgorithmId::EcdsaP256)
            .subject_name(subject)
            .include_subject_key_identifier(key_identifier)
            .include_authority_key_identifier(key_identifier)
            .basic_constraints(true, std::nullopt)
            .build_and_sign(key.algorithm())
            .value();
    // The id also serves as the common name. The returned PEM lets the test parse the CA and
    // compare it against the leaf.
    StoredCa ca;
    ca.id = id;
    ca.common_name = id;
    ca.algorithm = AlgorithmId::EcdsaP256;
    ca.certificate_pem = core::encode_certificate_pem(certificate).value();
    ca.private_key_pem = key.private_key_pem().value();
    EXPECT_TRUE(state().add_ca(ca));
    return ca.certificate_pem.value();
  }
};

// A single name attribute from a dotted OID, with its value encoded as a UTF8String.
core::AttributeTypeAndValue attribute(std::string_view oid, std::string_view text) {
  return {der::oid_content(oid).value(), der::tlv(der::tag::kUtf8String, as_bytes(text))};
}

// An empty word list and the wrongly cased "Issue" fail before any CA lookup. Quick issuing with
// no CA is a state error, and so is an unknown `--ca` id.
TEST_F(CertIssue, SubcommandRoutingAndNoCa) {
  EXPECT_EQ(cert({}).error(), "Missing argument: subcommand (list, show, issue, revoke)");
  EXPECT_EQ(cert({"Issue"}).error(), "Unknown command: cert Issue");
  EXPECT_EQ(cert({"issue", "-q"}).error(), "State error: Invalid state: No CAs available");
  // Nothing issued is no success: the text stays, the command fails.
  auto wizard = cert({"issue"});
  ASSERT_FALSE(wizard.result);
  EXPECT_EQ(wizard.result.error().kind(), CommandError::Kind::Reported);
  EXPECT_EQ(wizard.out,
            "\nCertificate Issuance\n========================================\n\n"
            "No CAs available. Initialize a CA first.\n");
  EXPECT_EQ(cert({"issue", "-q", "--ca", "nope"}).error(), "State error: CA not found: nope");
}

// Checks the quick defaults: CN localhost, profile tls-server, the CA's P-256 algorithm, and 365
// days. It also checks the three files and their paths under certs/<serial>.
TEST_F(CertIssue, QuickDefaultsRecordAndFiles) {
  std::string ca_id = make_ca({"init", "-q"});
  auto issued_run = cert({"issue", "-q"});
  ASSERT_TRUE(issued_run.result) << issued_run.error();
  std::string dir = state_dir().string() + "/certs/001";
  EXPECT_EQ(issued_run.out, "Issuing tls-server certificate for: localhost\n\nCertificate issued successfully!\n"
                            "Serial:      001\nCertificate: " +
                                dir + "/cert.crt\nPrivate Key: " + dir + "/cert.key\nChain:       " + dir +
                                "/chain.crt\n\n");

  const StoredCertificate& certificate = record("001");
  const StoredCa& ca = *state().get_ca(ca_id).value();
  // The counter records the one serial issued, so it reads 1 after the first certificate.
  EXPECT_EQ(ca.serial_counter, 1u);
  EXPECT_EQ(certificate.subject_cn, "localhost");
  EXPECT_EQ(certificate.subject_dn, "CN=localhost,O=GRELK PKI");
  EXPECT_EQ(certificate.issuer_id, ca_id);
  EXPECT_EQ(certificate.algorithm, AlgorithmId::EcdsaP256);
  EXPECT_EQ(certificate.profile, "tls-server");
  EXPECT_FALSE(certificate.revoked);
  EXPECT_EQ(certificate.not_before, certificate.created_at);
  // 365 days is 31,536,000 seconds; the 5-second tolerance absorbs the time the command takes to
  // run.
  EXPECT_NEAR(static_cast<double>(certificate.not_after.seconds - certificate.created_at.seconds), 365.0 * 86400, 5);

  EXPECT_EQ(testing::read_file(dir + "/cert.crt"), *certificate.certificate_pem);
  EXPECT_EQ(testing::read_file(dir + "/cert.key"),
            std::string(certificate.private_key_pem->data(), certificate.private_key_pem->size()));
  // The private key file must be readable by its owner only.
  EXPECT_EQ(test::file_mode(dir + "/cert.key"), 0600u);
  // The chain file is the leaf's PEM followed directly by the CA's PEM.
  EXPECT_EQ(testing::read_file(dir + "/chain.crt"), *certificate.certificate_pem + *ca.certificate_pem);

  auto leaf = issued("001");
  auto ca_certificate = parse_x509(*ca.certificate_pem);
  EXPECT_TRUE(test::signed_by(leaf.get(), ca_certificate.get()));
  EXPECT_EQ(test::name_der(X509_get_issuer_name(leaf.get())),
            test::name_der(X509_get_subject_name(ca_certificate.get())));
  EXPECT_EQ(test::name_text(X509_get_subject_name(leaf.get())), "CN=localhost,O=GRELK PKI");
  // The leaf's authority key identifier must equal the CA's subject key identifier so the two link
  // up.
  EXPECT_EQ(test::authority_key_id(leaf.get()), test::subject_key_id(ca_certificate.get()));
  EXPECT_FALSE(X509_check_ca(leaf.get()));
  EXPECT_TRUE(test::has_extension(leaf.get(), NID_basic_constraints));
  // The issuance info names the CA by the hex of the first 8 bytes of its subject key identifier,
  // which gives 16 hex characters.
  EXPECT_NE(test::issuance_info(leaf.get())
                .find("\"ca_id\":\"" + hex::encode(ByteView(test::subject_key_id(ca_certificate.get())).first(8)) +
                      "\""),
            std::string::npos);
}

// Issues one certificate per profile in table order, so the cases get serials 001 to 008. Each
// leaf's key usage, extended key usage, DNS names and policies are compared with the row.
TEST_F(CertIssue, ProfileTable) {
  make_ca({"init", "-q"});
  struct Case {
    const char* profile;
    std::uint32_t key_usage;  // OpenSSL's bits; 0: no keyUsage
    std::uint32_t purpose;    // OpenSSL's extended key usage bits; UINT32_MAX: none
    std::vector<std::string> dns_names;
    bool super_admin_policy;
  };
  const Case cases[] = {
      // An EC key (the CA's kind) cannot encipher a key.
      {"tls-server", KU_DIGITAL_SIGNATURE, XKU_SSL_SERVER, {"h.example"}, false},
      {"tls-client", KU_DIGITAL_SIGNATURE, XKU_SSL_CLIENT, {}, false},
      {"admin", KU_DIGITAL_SIGNATURE, XKU_SSL_CLIENT, {}, true},
      {"code-signing", KU_DIGITAL_SIGNATURE, UINT32_MAX, {}, false},
      {"tsa", KU_DIGITAL_SIGNATURE, XKU_TIMESTAMP, {}, false},
      {"timestamp", KU_DIGITAL_SIGNATURE, XKU_TIMESTAMP, {}, false},
      {"foo", 0, UINT32_MAX, {}, false},
      {"TLS-Server", 0, UINT32_MAX, {}, false},
  };
  // Mirrors the serial counter: the n-th issue here is formatted as a zero-padded three-digit
  // serial, e.g. 1 gives "001".
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ASSERT_TRUE(cert({"issue", "-q", "--cn", "h.example", "--profile", c.profile}).result);
    char text[16];
    std::snprintf(text, sizeof text, "%03d", ++serial);
    EXPECT_EQ(record(text).profile, c.profile);
    auto leaf = issued(text);
    EXPECT_EQ(test::has_extension(leaf.get(), NID_key_usage), c.key_usage != 0);
    if (c.key_usage != 0) {
      EXPECT_EQ(X509_get_key_usage(leaf.get()), c.key_usage);
    }
    // OpenSSL reports UINT32_MAX when the certificate has no extended key usage extension.
    EXPECT_EQ(X509_get_extended_key_usage(leaf.get()), c.purpose);
    // Only tls-server turns the CN into a DNS name; tls-client gets the same CN but no
    // subjectAltName.
    EXPECT_EQ(test::dns_names(leaf.get()), c.dns_names);
    EXPECT_EQ(test::has_extension(leaf.get(), NID_subject_alt_name), !c.dns_names.empty());
    EXPECT_EQ(test::has_extension(leaf.get(), NID_certificate_policies), c.super_admin_policy);
  }
  // "admin" is the third row, so its certificate is serial 003.
  auto admin = issued("003");
  auto* policies = static_cast<CERTIFICATEPOLICIES*>(
      X509_get_ext_d2i(admin.get(), NID_certificate_policies, nullptr, nullptr));
  // Exactly one policy, compared as numeric dotted text (the last argument 1 to OBJ_obj2txt) and
  // with no qualifiers.
  ASSERT_EQ(sk_POLICYINFO_num(policies), 1);
  char oid[64];
  OBJ_obj2txt(oid, sizeof oid, sk_POLICYINFO_value(policies, 0)->policyid, 1);
  EXPECT_STREQ(oid, "1.3.6.1.4.1.32473.1.20.4");
  EXPECT_EQ(sk_POLICYINFO_value(policies, 0)->qualifiers, nullptr);
  // X509_get_ext_d2i returns a decoded copy that the caller must free.
  CERTIFICATEPOLICIES_free(policies);
}

// Two CAs exist; the default issuer is the first by common name, so "A Soft" is chosen even though
// it was created second. Warnings are read from standard error for each case.
TEST_F(CertIssue, QuickOptionsAsReadFromTheWords) {
  std::string root = make_ca({"init", "-q", "--cn", "Z Root"});
  make_ca({"init", "-q", "--cn", "A Soft", "--type", "software"});
  struct Case {
    std::vector<std::string> words;
    std::string common_name;
    std::string issuer_id;  // empty: the first CA by common name ("A Soft")
    double days;
    std::string warnings;  // on standard error
  };
  // A trailing `--cn` with no value keeps the default name. A repeated `--cn` uses the first one.
  // `--days 0` and `+30` are accepted. The word "root" is expected to select the first CA made in
  // this test.
  const Case cases[] = {
      {{"issue", "-q", "--cn"}, "localhost", "", 365, ""},
      {{"issue", "-q", "--cn", "", "--profile", "tls-client"}, "", "", 365, ""},
      {{"issue", "-q", "--cn", "x", "--cn", "y"}, "x", "", 365,
       "Warning: cert issue ignores the second \"--cn\" (the first counts)\n"},
      {{"issue", "--cn", "d", "--days", "0", "--quick"}, "d", "", 0, ""},
      {{"issue", "-q", "--cn", "d", "--days", "+30"}, "d", "", 30, ""},
      {{"issue", "-q", "--cn", "r", "--ca", "root"}, "r", root, 365, ""},
      // A value that is no number keeps the default, and says so.
      {{"issue", "-q", "--cn", "d", "--days", "abc"}, "d", "", 365,
       "Warning: unknown value \"abc\" for --days; using 365\n"},
      {{"issue", "-q", "--cn", "d", "--days", "-5"}, "d", "", 365,
       "Warning: unknown value \"-5\" for --days; using 365\n"},
      {{"issue", "-q", "--cn", "d", "--days", "+"}, "d", "", 365, "Warning: unknown value \"+\" for --days; using 365\n"},
      {{"issue", "-q", "--cn", "d", "--profile", "tls-sever", "--days", ""}, "d", "", 365,
       "Warning: unknown value \"tls-sever\" for --profile; using no key usage or extended key usage\n"
       "Warning: unknown value \"\" for --days; using 365\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ::testing::internal::CaptureStderr();
    auto done = cert(c.words);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
    ASSERT_TRUE(done.result) << done.error();
    // The serial is the 3 characters that follow the 13-character "Serial:      " label.
    std::string serial = done.out.substr(done.out.find("Serial:      ") + 13, 3);
    const StoredCertificate& certificate = record(serial);
    EXPECT_EQ(certificate.subject_cn, c.common_name);
    EXPECT_EQ(certificate.issuer_id, c.issuer_id.empty() ? state().list_cas().front()->id : c.issuer_id);
    auto leaf = issued(serial);
    int days = 0, seconds = 0;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get())));
    // The issued span is the requested days plus 300 seconds, within 2 seconds. For example, 30
    // days gives 2,592,300 seconds.
    EXPECT_NEAR(days * 86400.0 + seconds, c.days * 86400 + 300, 2);
  }
}

// Each refusal here happens before the serial is taken, so the counter stays 0 and no record is
// stored.
TEST_F(CertIssue, FailuresBeforeTheSerialChangeNothing) {
  std::string ca_id = make_ca({"init", "-q"});
  // A validity end past the last encodable year; a number of days beyond
  // the type's range, refused rather than cut.
  auto failed = cert({"issue", "-q", "--days", "4294967295"});
  EXPECT_TRUE(failed.error().starts_with("State error: Invalid state: ")) << failed.error();
  EXPECT_EQ(cert({"issue", "-q", "--days", "4294967296"}).error(),
            "Invalid argument: --days 4294967296 is out of range (at most 4294967295)");
  EXPECT_EQ(cert({"issue", "-q", "--days", "18446744073709551617"}).error(),
            "Invalid argument: --days 18446744073709551617 is out of range (at most 4294967295)");
  // An empty common name is no DNS name for the TLS server profile.
  EXPECT_EQ(cert({"issue", "-q", "--cn", ""}).error(),
            "State error: Invalid state: Invalid certificate: SAN DNS name is empty");
  // A CN with a space and "!" also fails as a state error while building the certificate.
  EXPECT_EQ(cert({"issue", "-q", "--cn", "bad name!"}).error().find("State error: Invalid state: "), 0u);
  EXPECT_EQ(state().get_ca(ca_id).value()->serial_counter, 0u);
  EXPECT_TRUE(state().certificates().empty());
}

// Without a private key the command fails after printing the issuing line and consumes no serial.
TEST_F(CertIssue, CaWithoutKeyFailsAfterTheIssuingLine) {
  std::string ca_id = make_ca({"init", "-q"});
  StoredCa keyless = state().get_ca(ca_id).value()->clone();
  keyless.private_key_pem.reset();
  ASSERT_TRUE(state().add_ca(keyless));
  auto failed = cert({"issue", "-q", "--cn", "h"});
  EXPECT_EQ(failed.error(), "State error: Invalid state: CA has no private key");
  EXPECT_EQ(failed.out, "Issuing tls-server certificate for: h\n");
  EXPECT_EQ(state().get_ca(ca_id).value()->serial_counter, 0u);

  // Without a certificate it fails before printing anything, so that check runs earlier than the
  // key check.
  keyless.certificate_pem.reset();
  ASSERT_TRUE(state().add_ca(keyless));
  auto no_certificate = cert({"issue", "-q"});
  EXPECT_EQ(no_certificate.error(), "State error: Invalid state: CA has no certificate");
  EXPECT_EQ(no_certificate.out, "");
}

// A CA may issue only within its own validity; a certificate asked to
// outlive its CA keeps its validity, with a warning.
TEST_F(CertIssue, IssuingCaMustBeWithinItsValidity) {
  // Three stored CAs: one expired yesterday, one that starts tomorrow, and one that ends in 10
  // days.
  const std::int64_t now = core::UtcDateTime::now().seconds;
  constexpr std::int64_t kDay = 86400;
  ASSERT_TRUE(state().add_ca(test::ca_valid_between("expired", now - 30 * kDay, now - kDay)));
  ASSERT_TRUE(state().add_ca(test::ca_valid_between("future", now + kDay, now + 30 * kDay)));
  ASSERT_TRUE(state().add_ca(test::ca_valid_between("ending", now - kDay, now + 10 * kDay)));
  const std::string refused = "State error: Invalid state: Invalid certificate: CA certificate ";
  for (const auto& [ca, message] :
       {std::pair{"expired", refused + "has expired \u2014 cannot issue certificates"},
        std::pair{"future", refused + "is not yet valid (notBefore is in the future)"}}) {
    auto failed = cert({"issue", "-q", "--ca", ca, "--cn", "h"});
    EXPECT_EQ(failed.error(), message) << ca;
    EXPECT_EQ(failed.out, "") << ca;
    // A refused issue takes no serial and creates no certs/001 directory.
    EXPECT_EQ(state().get_ca(ca).value()->serial_counter, 0u) << ca;
  }
  EXPECT_TRUE(state().certificates().empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "certs/001"));

  ::testing::internal::CaptureStderr();
  // 5 days fits inside the CA's remaining 10 days, so no warning is printed.
  auto within = cert({"issue", "-q", "--ca", "ending", "--cn", "h", "--days", "5"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(within.result) << within.error();

  ::testing::internal::CaptureStderr();
  // 30 days outlasts the CA; it is still issued as serial 002, because 001 went to the previous
  // issue.
  auto beyond = cert({"issue", "-q", "--ca", "ending", "--cn", "h", "--days", "30"});
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(beyond.result) << beyond.error();
  const StoredCertificate& kept = record("002");
  // The end is kept at 30 days from now, not cut back to the CA's expiry.
  EXPECT_NEAR(static_cast<double>(kept.not_after.seconds - now), 30.0 * kDay, 5);
  auto ca_certificate = parse_x509(*state().get_ca("ending").value()->certificate_pem);
  EXPECT_EQ(warning, "Warning: the certificate is valid until " + display_date_time(kept.not_after) +
                         ", after its issuing CA's certificate expires (" +
                         display_date_time(state().get_ca("ending").value()->expires_at) +
                         "); relying parties will not accept it after that\n");
}

// The raised counter and the record go to disk in one save of state.json,
// so the previous version (state.json.bak) is the state before the command.
// A certificate that could not be recorded still uses its serial up on disk.
TEST_F(CertIssue, OneSaveRecordsTheCounterWithTheCertificate) {
  // Compares state.json before the issue with the .bak written by the single save.
  std::string ca_id = make_ca({"init", "-q"});
  const std::string before = testing::read_file(state_dir() / "state.json");
  ASSERT_TRUE(cert({"issue", "-q", "--cn", "one"}).result);
  EXPECT_EQ(testing::read_file(state_dir() / "state.json.bak"), before);

  // certs/ taken by a file: nothing can be written, nothing is recorded.
  std::filesystem::rename(state_dir() / "certs", state_dir() / "certs.away");
  testing::write_file(state_dir() / "certs", "not a directory");
  EXPECT_FALSE(cert({"issue", "-q", "--cn", "two"}).result);
  reload();
  // Reloading from disk shows serial 002 used up, with no record added for it.
  EXPECT_EQ(state().get_ca(ca_id).value()->serial_counter, 2u);
  EXPECT_EQ(state().certificates().size(), 1u);
  std::filesystem::remove(state_dir() / "certs");
  std::filesystem::rename(state_dir() / "certs.away", state_dir() / "certs");
  auto three = cert({"issue", "-q", "--cn", "three"});
  ASSERT_TRUE(three.result) << three.error();
  // The next issue gets 003; the lost 002 is never handed out again.
  EXPECT_NE(three.out.find("Serial:      003\n"), std::string::npos) << three.out;
}

// Serials are shared across CAs: the second CA's first certificate gets 002, and the first CA's
// files stay untouched.
TEST_F(CertIssue, FirstCertificatesOfTwoCasNeverShareASerial) {
  std::string first = make_ca({"init", "-q", "--cn", "A"});
  std::string second = make_ca({"init", "-q", "--cn", "B"});
  ASSERT_TRUE(cert({"issue", "-q", "--ca", first, "--cn", "one"}).result);
  std::string kept = testing::read_file(state_dir() / "certs/001/cert.crt");
  auto again = cert({"issue", "-q", "--ca", second, "--cn", "two"});
  ASSERT_TRUE(again.result) << again.error();
  EXPECT_NE(again.out.find("Serial:      002\n"), std::string::npos);
  EXPECT_EQ(record("001").subject_cn, "one");
  EXPECT_EQ(record("002").issuer_id, second);
  EXPECT_EQ(testing::read_file(state_dir() / "certs/001/cert.crt"), kept);
  // The second CA's counter shows 2 even though it issued only once.
  EXPECT_EQ(state().get_ca(second).value()->serial_counter, 2u);
}

// The CA subject carries country, organization, organizational unit, locality and common name. The
// CA has no key identifiers.
TEST_F(CertIssue, CaWithoutKeyIdentifierAndWithOtherSubjectAttributes) {
  core::RdnSequence subject;
  for (auto [oid, text] : {std::pair{"2.5.4.6", "DE"}, std::pair{"2.5.4.10", "Org"}, std::pair{"2.5.4.11", "Unit"},
                           std::pair{"2.5.4.7", "Town"}, std::pair{"2.5.4.3", "Imported CA"}}) {
    subject.rdns.push_back({{attribute(oid, text)}});
  }
  std::string ca_pem = add_code_made_ca("imported", subject, false);
  ASSERT_TRUE(cert({"issue", "-q", "--cn", "leaf"}).result);
  auto leaf = issued("001");
  auto ca_certificate = parse_x509(ca_pem);
  // The issuer is the CA's subject as written, the attributes the leaf's
  // subject does not take included; so the two chain.
  EXPECT_EQ(test::name_der(X509_get_issuer_name(leaf.get())),
            test::name_der(X509_get_subject_name(ca_certificate.get())));
  // The leaf subject takes only CN, O and C from what it is given, and drops the unit and the
  // locality.
  EXPECT_EQ(test::name_text(X509_get_subject_name(leaf.get())), "CN=leaf,O=Org,C=DE");
  EXPECT_EQ(record("001").subject_dn, "CN=leaf,O=Org,C=DE");
  EXPECT_TRUE(test::signed_by(leaf.get(), ca_certificate.get()));
  // No identifier in the CA certificate: SHA-256 over its key, first 20 bytes.
  Bytes computed = core::SubjectKeyIdentifier::from_public_key(
                       testing::test_key(AlgorithmId::EcdsaP256).public_key_der().value())
                       .id;
  // With no identifier in the CA certificate, the authority key identifier is computed from the
  // CA's public key.
  EXPECT_EQ(test::authority_key_id(leaf.get()), computed);
  EXPECT_NE(test::issuance_info(leaf.get()).find(hex::encode(ByteView(computed).first(8))), std::string::npos);
}

// An IPv4 address in dotted-decimal form or an IPv6 address is an
// iPAddress; a number a resolver reads as another address is refused before
// anything changes.
TEST_F(CertIssue, AddressesBecomeIpAddressEntries) {
  // Each quick issue puts its CN into the SAN list, as an IP address or as a DNS name.
  std::string ca_id = make_ca({"init", "-q", "--cn", "Address CA"});
  struct Case {
    std::string common_name;
    std::string alt_names;  // as OpenSSL prints them
  } cases[] = {
      {"127.0.0.1", "IP Address:127.0.0.1"},
      {"::1", "IP Address:0:0:0:0:0:0:0:1"},
      {"2001:db8::7", "IP Address:2001:DB8:0:0:0:0:0:7"},
      {"::ffff:192.0.2.1", "IP Address:0:0:0:0:0:FFFF:C000:201"},
      {"host.example", "DNS:host.example"},
      {"1.2.3.4.example", "DNS:1.2.3.4.example"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common_name);
    auto done = cert({"issue", "-q", "--cn", c.common_name});
    ASSERT_TRUE(done.result) << done.error();
    char text[16];
    std::snprintf(text, sizeof text, "%03d", ++serial);
    EXPECT_EQ(test::alt_names_text(issued(text).get()), c.alt_names);
    EXPECT_EQ(record(text).subject_cn, c.common_name);
  }

  // Six quick issues came first, so the wizard's certificate is 007. Spaces around list items are
  // trimmed, and the DNS entries are placed before the IP entries.
  test::FakeTerminal terminal;
  // CA; CN; TLS Server; SAN list; default days; confirm.
  terminal.type(std::string(test::kDown) + "\rsite.example\r\r ::1 , 192.0.2.7,www.example\r\r\r");
  auto wizard = cert({"issue"});
  ASSERT_TRUE(wizard.result) << wizard.error();
  EXPECT_NE(wizard.out.find("  SANs:         ::1, 192.0.2.7, www.example\n"), std::string::npos) << wizard.out;
  EXPECT_EQ(test::alt_names_text(issued("007").get()),
            "DNS:www.example, IP Address:0:0:0:0:0:0:0:1, IP Address:192.0.2.7");

  // A leading zero, the short form, hex, and an octet above 255 are all refused before a serial is
  // used.
  for (const char* ambiguous : {"010.0.0.1", "127.1", "0x7f.0.0.1", "256.0.0.1"}) {
    SCOPED_TRACE(ambiguous);
    auto refused = cert({"issue", "-q", "--cn", ambiguous});
    EXPECT_EQ(refused.error(), std::string("State error: Invalid state: Invalid certificate: SAN entry is a numeric "
                                           "address not in dotted-decimal form (four numbers from 0 to 255 without "
                                           "leading zeros): \"") + ambiguous + "\"");
  }
  // Seven serials and seven records: none of the refusals changed anything.
  EXPECT_EQ(state().get_ca(ca_id).value()->serial_counter, 7u);
  EXPECT_EQ(state().certificates().size(), 7u);
}

// Drives the wizard through a fake terminal and checks the summary, SAN handling, declining, and
// running without a terminal.
TEST_F(CertIssue, WizardAnswersSummaryAndDecline) {
  std::string ca_id = make_ca({"init", "-q", "--cn", "Wizard CA"});
  {
    test::FakeTerminal terminal;
    // CA; CN; TLS Server (preselected); SAN list ","; 30 days; confirm.
    terminal.type(std::string(test::kDown) + "\rsite.example\r\r,\r30\r\r");
    auto done = cert({"issue"});
    ASSERT_TRUE(done.result) << done.error() << terminal.drawn();
    EXPECT_NE(done.out.find("Summary:\n  Issuing CA:   Wizard CA\n  Common Name:  site.example\n"
                            "  Profile:      tls-server\n  Validity:     30 days\n\n"),
              std::string::npos)
        << done.out;
    auto leaf = issued("001");
    // A SAN answer of just "," adds no subjectAltName at all.
    EXPECT_FALSE(test::has_extension(leaf.get(), NID_subject_alt_name));
  }
  {
    test::FakeTerminal terminal;
    // Pressing Enter keeps the default CN localhost, and an empty item in the SAN list is dropped.
    terminal.type(std::string(test::kDown) + "\r\r\r a.example , ,b.example\r\r\r");
    auto done = cert({"issue"});
    ASSERT_TRUE(done.result) << done.error();
    EXPECT_NE(done.out.find("  SANs:         a.example, b.example\n"), std::string::npos) << done.out;
    EXPECT_EQ(test::dns_names(issued("002").get()), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(record("002").subject_cn, "localhost");
  }
  {
    test::FakeTerminal terminal;
    // Admin (mTLS): no SAN question.
    terminal.type(std::string(test::kDown) + "\rop\r" + test::kDown + test::kDown + "\r7\rn");
    std::string before = testing::read_file(state_dir() / "state.json");
    auto declined = cert({"issue"});
    ASSERT_TRUE(declined.result) << declined.error();
    EXPECT_NE(declined.out.find("  Profile:      admin\n"), std::string::npos) << declined.out;
    EXPECT_TRUE(declined.out.ends_with("\nCancelled.\n")) << declined.out;
    // Declining writes nothing: state.json and the counter stay as they were after the two issues
    // above.
    EXPECT_EQ(testing::read_file(state_dir() / "state.json"), before);
    EXPECT_EQ(state().get_ca(ca_id).value()->serial_counter, 2u);
  }
  {
    // With no terminal the wizard fails at once with an IO error.
    test::NoTerminal no_terminal;
    EXPECT_EQ(cert({"issue"}).error(), "IO error: IO error: not a terminal");
  }
}

}  // namespace
}  // namespace grelk::shell
