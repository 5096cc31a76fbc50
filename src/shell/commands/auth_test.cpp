// test-labels: unit interop
// The administrator credential check: access levels decoded from
// certificatePolicies, the common name, possession, issuer, revocation and
// validity against a state, and PKCS#12 files written by openssl.

#include "shell/commands/auth.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/crl/builder.h"
#include "core/der/writer.h"
#include "core/encoding/hex.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;
using core::CertificatePolicies;
using core::PolicyInformation;
using testing::from_hex;

constexpr std::string_view kArc20 = "1.3.6.1.4.1.32473.1.20.";
constexpr std::string_view kArc10 = "1.3.6.1.4.1.32473.1.10.";

// arc20(3) yields "1.3.6.1.4.1.32473.1.20.3", which grants level N - 1 = 2, Admin; the trailing
// dot in the prefixes keeps N a separate arc.
std::string arc20(int n) { return std::string(kArc20) + std::to_string(n); }
std::string arc10(int n) { return std::string(kArc10) + std::to_string(n); }

// Entries keep the order given and carry no qualifiers, so a case can put a weaker or foreign
// policy first and show that list order does not decide the level.
CertificatePolicies policies(const std::vector<std::string>& oids) {
  CertificatePolicies value;
  for (const auto& oid : oids) value.policies.push_back(PolicyInformation{oid, {}});
  return value;
}

// The DER of the whole policy list, the same input that access_level_from_policies receives from a
// certificate's extension value.
Bytes policies_der(const std::vector<std::string>& oids) { return policies(oids).to_der().value(); }

// An expected of nullopt means the list is well formed but names no level policy, which is a value
// and not an error.
struct LevelCase {
  std::string name;
  Bytes der;
  std::optional<AccessLevel> expected;
};

TEST(AccessLevelFromPolicies, PreferenceAndExactIdentifiers) {
  CertificatePolicies with_qualifier;
  // A CPS qualifier adds fields after the identifier inside the entry; the level must still come
  // from the identifier alone, here Admin.
  with_qualifier.policies.push_back(PolicyInformation{arc20(3), {core::Cps{"https://pki.example/cps"}}});
  // Example of preference: {arc10(4), arc20(2)} gives Operator, because arc 20 is consulted first
  // and its N = 2 maps to level 1, although arc10(4) alone would give Super Admin.
  const LevelCase cases[] = {
      {"super admin policy of the admin profile", policies_der({arc20(4)}), AccessLevel::SuperAdmin},
      {"arc 10 alone", policies_der({arc10(2)}), AccessLevel::Operator},
      {"arc 20 before arc 10", policies_der({arc10(4), arc20(2)}), AccessLevel::Operator},
      {"lowest N within arc 20", policies_der({arc20(4), arc20(1)}), AccessLevel::Viewer},
      {"lowest N within arc 10", policies_der({arc10(3), arc10(1)}), AccessLevel::Viewer},
      {"among other policies", policies_der({"2.5.29.32.0", arc20(3), "1.2.3.4"}), AccessLevel::Admin},
      {"with a CPS qualifier", with_qualifier.to_der().value(), AccessLevel::Admin},
      {"N outside 1 to 4", policies_der({arc20(0), arc20(5), arc10(40)}), std::nullopt},
      {"a longer identifier under a level policy", policies_der({arc20(4) + ".1"}), std::nullopt},
      {"other arcs of the private branch", policies_der({"1.3.6.1.4.1.32473.1.1.0", "1.3.6.1.4.1.32473.1.30.4"}),
       std::nullopt},
      // The encoding of this identifier contains the whole DER of 1.20.4:
      // a search of the hexadecimal text would have granted Super Admin.
      {"level policy's DER inside another identifier", policies_der({"1.2.6.11.43.6.1.4.1.32473.1.20.4"}),
       std::nullopt},
      {"empty list", from_hex("3000"), std::nullopt},
  };
  // Every case is valid DER, so any error fails the test; a missing level has to come back as an
  // empty optional.
  for (const auto& c : cases) {
    auto level = access_level_from_policies(c.der);
    ASSERT_TRUE(level) << c.name << ": " << level.error().debug();
    EXPECT_EQ(*level, c.expected) << c.name;
  }
  // The identifier of the embedding case does hold the level policy's DER.
  const std::string hidden = hex::encode(policies_der({"1.2.6.11.43.6.1.4.1.32473.1.20.4"}));
  // Guards the embedding case: if that identifier no longer held the level policy's bytes, its
  // nullopt expectation would pass without testing anything.
  EXPECT_NE(hidden.find("060b2b0601040181fd59011404"), std::string::npos);
}

// Each message names the byte offset where decoding stopped. In "bytes after the list", 30 00 is a
// complete empty SEQUENCE ending at offset 2, so ff there is trailing. In "truncated", 30 0d
// claims 13 content bytes but only 11 follow, so the length at byte 1 is out of bounds.
TEST(AccessLevelFromPolicies, MalformedValuesAreRefused) {
  struct Case {
    std::string name;
    std::string hex;
    std::string message;
  };
  // In "entry with trailing field", the entry at offset 2 spans 15 bytes, its identifier occupies
  // bytes 4 to 16, and a NULL at byte 17 is left over inside the entry.
  const Case cases[] = {
      {"not a sequence", "0603550403", "unexpected tag at DER byte 0"},
      {"truncated", "300d060b2b0601040181fd5901", "length out of bounds at DER byte 1"},
      {"entry without identifier", "30053003020101", "unexpected tag at DER byte 4"},
      {"entry with trailing field", "3011300f060b2b0601040181fd590114040500",
       "trailing data at DER byte 17"},
      {"bytes after the list", "3000ff", "trailing data at DER byte 2"},
  };
  for (const auto& c : cases) {
    auto level = access_level_from_policies(from_hex(c.hex));
    ASSERT_FALSE(level) << c.name;
    EXPECT_EQ(level.error().kind(), ShellError::Kind::Auth) << c.name;
    // message() includes the "Authentication error: " prefix; the fixture tests below compare
    // text(), which leaves it out.
    EXPECT_EQ(level.error().message(), "Authentication error: Invalid certificate policies: " + c.message) << c.name;
  }
}

TEST(AccessLevel, DisplayNames) {
  EXPECT_EQ(display_name(AccessLevel::Viewer), "Viewer");
  EXPECT_EQ(display_name(AccessLevel::Operator), "Operator");
  EXPECT_EQ(display_name(AccessLevel::Admin), "Admin");
  EXPECT_EQ(display_name(AccessLevel::SuperAdmin), "Super Admin");
  // validate_admin_credential's "Admin required" refusal depends on this ordering, since a level
  // is accepted when it is at least Admin.
  EXPECT_LT(AccessLevel::Operator, AccessLevel::Admin);
}

// Builds an attribute from a dotted OID and a raw TLV of any tag, so a subject can hold values the
// CN decoder must refuse, such as the IA5String tag 0x16 below.
core::AttributeTypeAndValue attribute(std::string_view oid, std::uint8_t tag, std::string_view text) {
  return {der::oid_content(oid).value(), der::tlv(tag, as_bytes(text))};
}

TEST(ExtractCnFromName, FirstCommonNameDecides) {
  const auto cn = [](std::uint8_t tag, std::string_view text) { return attribute("2.5.4.3", tag, text); };
  const auto org = attribute("2.5.4.10", der::tag::kUtf8String, "Example Org");
  struct Case {
    std::string name;
    core::RdnSequence subject;
    // expected holds either the decoded CN or the full error message, and ok selects which one is
    // compared.
    std::string expected;  // the CN, or the error message
    bool ok;
  };
  // '@' and '*' are outside the PrintableString character set. The "a bad first CN" case shows
  // that a failed decode of the first CN ends the search instead of moving on to the valid second
  // one.
  const Case cases[] = {
      {"UTF8String", {{{{org}}, {{cn(der::tag::kUtf8String, "ops-admin é")}}}}, "ops-admin é", true},
      {"PrintableString", {{{{cn(der::tag::kPrintableString, "Ops Admin")}}}}, "Ops Admin", true},
      {"first of a multi-valued RDN", {{{{org, cn(der::tag::kUtf8String, "a"), cn(der::tag::kUtf8String, "b")}}}},
       "a", true},
      {"IA5String", {{{{cn(0x16, "ops")}}}}, "Authentication error: Failed to decode CN value", false},
      {"invalid UTF-8", {{{{cn(der::tag::kUtf8String, "\xc3")}}}}, "Authentication error: Failed to decode CN value",
       false},
      {"PrintableString with '@'", {{{{cn(der::tag::kPrintableString, "a@b")}}}},
       "Authentication error: Failed to decode CN value", false},
      {"a bad first CN is not skipped",
       {{{{cn(der::tag::kPrintableString, "a*b")}}, {{cn(der::tag::kUtf8String, "ok")}}}},
       "Authentication error: Failed to decode CN value", false},
      {"no CN", {{{{org}}}}, "Authentication error: No CN found in certificate subject", false},
  };
  for (const auto& c : cases) {
    auto result = extract_cn_from_name(c.subject);
    ASSERT_EQ(result.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *result : result.error().message(), c.expected) << c.name;
  }
}

// A state with one CA and administrator certificates made for it.
class AdminCredential : public ::testing::Test {
 protected:
  // Each test gets a fresh state in its own temporary directory with one CA, stored under id
  // "root-test", whose key ca_key_ later signs administrator certificates and CRLs.
  void SetUp() override {
    auto state = ShellState::load(dir_.path() / "state");
    ASSERT_TRUE(state) << state.error().debug();
    state_.emplace(std::move(state).value());

    // The CA's validity runs from one day before now to two 366-day years after now.
    const auto now = core::UtcDateTime::now();
    auto ca_certificate =
        core::CertificateBuilder::create(core::NameBuilder("Test Root").organization("Example").build(),
                                         ca_key_.public_key_der().value(), AlgorithmId::EcdsaP256)
            .basic_constraints(true, std::nullopt)
            // Wider than any administrator certificate made below, so that
            // checking one at its own bounds never meets the CA's end.
            .validity(core::Validity{{now.seconds - 86400, 0}, {now.seconds + 2 * 366 * 86400, 0}})
            .build_and_sign(ca_key_.algorithm());
    ASSERT_TRUE(ca_certificate) << ca_certificate.error().debug();
    // The CA's subject is kept so issue() can name it as issuer and crl_listing can name it as CRL
    // issuer.
    ca_subject_ = ca_certificate->subject().value();
    StoredCa ca;
    ca.id = "root-test";
    ca.common_name = "Test Root";
    ca.algorithm = AlgorithmId::EcdsaP256;
    ca.certificate_pem = core::encode_certificate_pem(*ca_certificate).value();
    // The id "root-test" is used again by the revocation record, the CRL imports, the error text
    // and replace_ca.
    ASSERT_TRUE(state_->add_ca(std::move(ca)));
  }

  // Signed by the CA's key unless `issuer_key` is given.
  core::Certificate issue(std::optional<CertificatePolicies> policies = CertificatePolicies::acme_super_admin(),
                          std::optional<core::Validity> validity = std::nullopt,
                          const core::KeyPair* issuer_key = nullptr) {
    // Every certificate has subject "ops-admin", the key admin_key_ and cA false, and names the
    // state CA as issuer even when another key signs it, so only signature verification can catch
    // a foreign signer. EXPECT is used instead of ASSERT because gtest's ASSERT macros cannot
    // return a value from a non-void function.
    auto builder = core::CertificateBuilder::create(core::NameBuilder("ops-admin").build(),
                                                    admin_key_.public_key_der().value(), AlgorithmId::EcdsaP256);
    builder.issuer_name(ca_subject_).basic_constraints(false, std::nullopt);
    // With nullopt the certificate has no certificatePolicies extension at all, which yields the
    // "No admin access level OID" refusal.
    if (policies) builder.certificate_policies(*policies);
    if (validity) builder.validity(*validity);
    auto certificate = std::move(builder).build_and_sign((issuer_key ? *issuer_key : ca_key_).algorithm());
    EXPECT_TRUE(certificate) << certificate.error().debug();
    return std::move(certificate).value();
  }

  ParsedPfx credential(const core::Certificate& certificate, const core::KeyPair& key) {
    // Pairs any certificate with any key and an empty chain, so tests can exercise mismatches
    // without building a PKCS#12 file.
    return ParsedPfx{key.private_key_der().value(), certificate.der(), {}};
  }

  // The administrator's key and a certificate issued for it, as PEM files
  // for openssl: dir_/admin.key and dir_/admin.crt.
  core::Certificate write_admin_files() {
    // Uses issue()'s default Super Admin policies, so a PKCS#12 file built from these files
    // validates as it is.
    const auto certificate = issue();
    const auto key_pem = admin_key_.private_key_pem().value();
    testing::write_file(key_path(), std::string_view(key_pem.data(), key_pem.size()));
    testing::write_file(certificate_path(), core::encode_certificate_pem(certificate).value());
    return certificate;
  }
  std::filesystem::path key_path() const { return dir_ / "admin.key"; }
  std::filesystem::path certificate_path() const { return dir_ / "admin.crt"; }

  // P-256 keys generated per fixture instance; since gtest builds a new fixture for each test, no
  // key is shared between tests.
  static core::KeyPair new_key() { return core::KeyPair::generate(AlgorithmId::EcdsaP256).value(); }

  // Declared first so the directory exists before SetUp loads the state into it.
  testing::TempDir dir_;
  std::optional<ShellState> state_;
  core::KeyPair ca_key_ = new_key();
  core::KeyPair admin_key_ = new_key();
  core::RdnSequence ca_subject_;
};

TEST_F(AdminCredential, AcceptsTheCertificateOfAStateCaWithItsKey) {
  const auto certificate = issue();
  auto info = validate_admin_credential(*state_, credential(certificate, admin_key_), core::UtcDateTime::now());
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->cn, "ops-admin");
  EXPECT_EQ(info->serial, hex::encode(certificate.serial_bytes()));
  // 40 hex digits means the serial INTEGER has 20 content bytes.
  EXPECT_EQ(info->serial.size(), 40u);
  EXPECT_EQ(info->not_after, certificate.not_after());
  EXPECT_EQ(info->level, AccessLevel::SuperAdmin);

  // Both bounds of the validity are inclusive.
  for (auto now : {certificate.not_before(), certificate.not_after()}) {
    // Passing at both notBefore and notAfter exactly, while the RefusalsInOrder case one
    // nanosecond past notAfter fails, pins both comparisons as inclusive.
    EXPECT_TRUE(validate_admin_credential(*state_, credential(certificate, admin_key_), now));
  }
}

TEST_F(AdminCredential, RefusalsInOrder) {
  const auto outsider = new_key();
  const auto now = core::UtcDateTime::now();
  // past ended one day ago and future starts one day from now, so each fails exactly one bound at
  // now.
  const core::Validity past{{now.seconds - 86400 * 30, 0}, {now.seconds - 86400, 0}};
  const core::Validity future{{now.seconds + 86400, 0}, {now.seconds + 86400 * 30, 0}};
  struct Case {
    std::string name;
    core::Certificate certificate;
    const core::KeyPair* key;
    core::UtcDateTime now;
    std::string message;
  };
  const auto valid = issue();
  // Each case breaks a single condition, so its message identifies the one check that fired. For
  // "viewer preferred by arc", {arc10(4), arc20(1)} resolves through arc 20 to N = 1, which is
  // Viewer, below Admin.
  const Case cases[] = {
      {"another key", valid, &outsider, now, "Private key does not match certificate"},
      {"issuer named but another key signed", issue(CertificatePolicies::acme_super_admin(), std::nullopt, &outsider), &admin_key_, now,
       "Certificate not issued by a CA of this state"},
      {"expired", issue(CertificatePolicies::acme_super_admin(), past), &admin_key_, now, "Certificate has expired"},
      {"one nanosecond after notAfter", valid, &admin_key_, {valid.not_after().seconds, 1},
       "Certificate has expired"},
      {"not yet valid", issue(CertificatePolicies::acme_super_admin(), future), &admin_key_, now, "Certificate not yet valid"},
      {"operator", issue(policies({arc10(2)})), &admin_key_, now,
       "Insufficient privileges: Admin required, found Operator"},
      {"viewer preferred by arc", issue(policies({arc10(4), arc20(1)})), &admin_key_, now,
       "Insufficient privileges: Admin required, found Viewer"},
      {"no policies", issue(std::nullopt), &admin_key_, now,
       "No admin access level OID found in certificate policies"},
  };
  for (const auto& c : cases) {
    auto info = validate_admin_credential(*state_, credential(c.certificate, *c.key), c.now);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().kind(), ShellError::Kind::Auth) << c.name;
    EXPECT_EQ(info.error().text(), c.message) << c.name;
  }

  // An empty SEQUENCE in place of the certificate DER; only the start of the error is pinned,
  // because the nested decoder text may vary.
  auto garbage = validate_admin_credential(*state_, ParsedPfx{admin_key_.private_key_der().value(), {0x30, 0x00}, {}},
                                           now);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().text().starts_with("Failed to parse certificate: Decoding error: ")) << garbage.error().text();
}

TEST_F(AdminCredential, RevokedInTheStateIsRefused) {
  const auto certificate = issue();
  StoredCertificate record;
  // The record's serial "001" is only the state's key for revoke_certificate. It differs from the
  // certificate's random 20-byte serial, so the refusal below cannot come from matching that
  // string against the certificate.
  record.serial = "001";
  record.subject_cn = "ops-admin";
  record.issuer_id = "root-test";
  record.certificate_pem = core::encode_certificate_pem(certificate).value();
  ASSERT_TRUE(state_->add_certificate(std::move(record)));
  const auto now = core::UtcDateTime::now();
  // A stored, unrevoked record alone does not cause a refusal.
  EXPECT_TRUE(validate_admin_credential(*state_, credential(certificate, admin_key_), now));

  ASSERT_TRUE(state_->revoke_certificate("001", "keyCompromise"));
  auto info = validate_admin_credential(*state_, credential(certificate, admin_key_), now);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "Certificate has been revoked");
  // Another certificate of the same CA is untouched by that revocation.
  EXPECT_TRUE(validate_admin_credential(*state_, credential(issue(), admin_key_), now));
}

// A CRL of the state's CA, signed with its key, listing `revoked`.
std::string crl_listing(const core::KeyPair& ca_key, const core::RdnSequence& ca_subject, std::uint64_t number,
                        const std::vector<core::Certificate>& revoked) {
  // The CRL names the CA's subject as issuer and is signed with the CA key, so it is checked as
  // that CA's CRL. number orders CRLs, and each entry carries the certificate's serial content
  // bytes with reason keyCompromise.
  core::crl::CrlBuilder builder;
  builder.issuer = ca_subject.to_der();
  builder.crl_number = number;
  builder.this_update = core::UtcDateTime::now();
  builder.next_update = core::UtcDateTime{builder.this_update.seconds + 86400, 0};
  for (const auto& certificate : revoked) {
    const ByteView serial = certificate.serial_bytes();
    builder.entries.push_back({Bytes(serial.begin(), serial.end()), core::UtcDateTime::now(),
                               core::crl::ReasonCode::KeyCompromise, std::nullopt, std::nullopt});
  }
  return core::crl::crl_pem(builder.sign(ca_key.algorithm()).value());
}

// Revocations made elsewhere reach the state only as a CRL: the latest one
// held for the issuing CA decides, also one kept under an alias.
TEST_F(AdminCredential, RevokedByTheLatestCrlOfItsCaIsRefused) {
  // Two certificates from the same CA and key that differ only in serial, so a CRL can list one
  // without the other.
  const auto certificate = issue();
  const auto other = issue();
  const auto now = core::UtcDateTime::now();
  ASSERT_TRUE(state_->import_crl("root-test", crl_listing(ca_key_, ca_subject_, 1, {certificate})));
  auto info = validate_admin_credential(*state_, credential(certificate, admin_key_), now);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "Certificate has been revoked");
  EXPECT_TRUE(validate_admin_credential(*state_, credential(other, admin_key_), now));

  // A later CRL that no longer lists it (the hold was lifted) lets it pass.
  ASSERT_TRUE(state_->import_crl("root-test", crl_listing(ca_key_, ca_subject_, 2, {})));
  EXPECT_TRUE(validate_admin_credential(*state_, credential(certificate, admin_key_), now));

  // An older state file keeps its latest CRL under the alias as typed.
  StoredCrl under_alias;
  // Number 3 is above the imported 2, so this stored CRL becomes the latest one for the CA even
  // though it is keyed by "Root".
  under_alias.ca_id = "Root";
  under_alias.crl_number = 3;
  under_alias.crl_pem = crl_listing(ca_key_, ca_subject_, 3, {certificate});
  ASSERT_TRUE(state_->store_crl("Root", under_alias));
  info = validate_admin_credential(*state_, credential(certificate, admin_key_), now);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "Certificate has been revoked");

  // A latest CRL that cannot be read tells nothing: refused, not waved through.
  under_alias.crl_number = 4;
  under_alias.crl_pem = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  ASSERT_TRUE(state_->store_crl("root", under_alias));
  info = validate_admin_credential(*state_, credential(other, admin_key_), now);
  ASSERT_FALSE(info);
  // The error names the CA by its state id, root-test, not by the alias "root" the CRL was stored
  // under.
  EXPECT_TRUE(info.error().text().starts_with("The latest CRL of CA root-test cannot be read: ")) << info.error().text();
}

// The issuer vouches only while it is a CA within its validity.
TEST_F(AdminCredential, IssuerThatIsNoCaOrOutsideItsValidityIsRefused) {
  const auto now = core::UtcDateTime::now();
  // Re-issues the CA certificate with the same key and subject but the chosen basicConstraints and
  // validity. The stored record is cloned and re-added under the same id, and the final passing
  // check shows that the newest certificate is the one consulted.
  auto replace_ca = [&](std::optional<bool> ca_flag, core::Validity validity) {
    auto builder = core::CertificateBuilder::create(core::NameBuilder("Test Root").organization("Example").build(),
                                                    ca_key_.public_key_der().value(), AlgorithmId::EcdsaP256);
    builder.validity(validity);
    if (ca_flag) builder.basic_constraints(*ca_flag, std::nullopt);
    StoredCa ca = state_->get_ca("root-test").value()->clone();
    ca.certificate_pem = core::encode_certificate_pem(std::move(builder).build_and_sign(ca_key_.algorithm()).value()).value();
    ASSERT_TRUE(state_->add_ca(std::move(ca)));
  };
  const core::Validity current{{now.seconds - 86400, 0}, {now.seconds + 86400 * 30, 0}};
  struct Case {
    std::string name;
    std::optional<bool> ca_flag;
    core::Validity validity;
    std::string message;
  };
  const Case cases[] = {
      {"no basicConstraints", std::nullopt, current, "Issuing certificate is not a CA certificate"},
      {"cA false", false, current, "Issuing certificate is not a CA certificate"},
      {"expired", true, {{now.seconds - 86400 * 30, 0}, {now.seconds - 86400, 0}},
       "Issuing CA certificate has expired"},
      {"not yet valid", true, {{now.seconds + 86400, 0}, {now.seconds + 86400 * 30, 0}},
       "Issuing CA certificate is not yet valid"},
  };
  // Issued once, before any replacement; because key and subject stay the same, the signature
  // check passes in every case and only the issuer's flag or dates decide.
  const auto certificate = issue();
  for (const auto& c : cases) {
    replace_ca(c.ca_flag, c.validity);
    auto info = validate_admin_credential(*state_, credential(certificate, admin_key_), now);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().text(), c.message) << c.name;
  }
  replace_ca(true, current);
  // The same administrator certificate passes again, so each refusal above came from the issuer
  // change alone.
  EXPECT_TRUE(validate_admin_credential(*state_, credential(certificate, admin_key_), now));
}

TEST_F(AdminCredential, ExtractAccessLevelNeedsExtensions) {
  // Without SKI, AKI, policies or basicConstraints the certificate has no extensions at all, which
  // gives a different error than an extension list that lacks policies.
  auto bare = core::CertificateBuilder::create(core::NameBuilder("bare").build(), admin_key_.public_key_der().value(),
                                               AlgorithmId::EcdsaP256)
                  .include_subject_key_identifier(false)
                  .include_authority_key_identifier(false)
                  .build_and_sign(admin_key_.algorithm());
  ASSERT_TRUE(bare) << bare.error().debug();
  auto level = extract_access_level(*bare);
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().text(), "No extensions in certificate");

  auto admin = extract_access_level(issue(policies({arc20(3)})));
  ASSERT_TRUE(admin);
  EXPECT_EQ(*admin, AccessLevel::Admin);
}

// An RSA-PSS key bound to SHA-384 signs with nothing else; its certificate
// is made by openssl with the state CA's key.
TEST_F(AdminCredential, KeyBoundToItsOwnDigestProvesPossession) {
  const auto ca_key_path = dir_ / "ca.key";
  const auto ca_certificate_path = dir_ / "ca.crt";
  const auto base = (dir_ / "pss-admin").string();
  const auto ca_key_pem = ca_key_.private_key_pem().value();
  testing::write_file(ca_key_path, std::string_view(ca_key_pem.data(), ca_key_pem.size()));
  // The state holds only root-test, so the first listed CA is the one whose key openssl signs
  // with.
  testing::write_file(ca_certificate_path, *state_->list_cas().front()->certificate_pem);
  // The extension section grants 1.20.3, that is Admin.
  testing::write_file(base + ".ext", "[ admin ]\ncertificatePolicies = 1.3.6.1.4.1.32473.1.20.3\n");
  // The key is limited to SHA-384 PSS signatures, so the possession proof must sign with the
  // digest the key allows. The last step converts it to unencrypted PKCS#8 DER, the form ParsedPfx
  // holds.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt",
       "rsa_pss_keygen_md:sha384", "-pkeyopt", "rsa_pss_keygen_mgf1_md:sha384", "-out", base + ".key"},
      {"openssl", "req", "-new", "-key", base + ".key", "-subj", "/CN=pss-admin", "-out", base + ".csr"},
      {"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_certificate_path.string(), "-CAkey",
       ca_key_path.string(), "-days", "3", "-extfile", base + ".ext", "-extensions", "admin", "-outform", "DER",
       "-out", base + ".der"},
      {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", base + ".key", "-outform", "DER", "-out", base + ".p8"},
  };
  for (const auto& step : steps) {
    auto result = testing::run(step);
    // On failure, shows the openssl subcommand and its stderr.
    ASSERT_EQ(result.status, 0) << step[1] << ": " << result.err;
  }
  const ParsedPfx pss{SecretBytes(testing::read_bytes(base + ".p8")), testing::read_bytes(base + ".der"), {}};
  auto info = validate_admin_credential(*state_, pss, core::UtcDateTime::now());
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->cn, "pss-admin");
  EXPECT_EQ(info->level, AccessLevel::Admin);
}

// PKCS#12 files written by openssl from the administrator's key and certificate.
TEST_F(AdminCredential, ReadsPkcs12FilesOfOpenssl) {
  const auto certificate = write_admin_files();
  // Every file uses the password "secret". EXPECT is used in the lambda because gtest's ASSERT
  // cannot be used in a function that returns Bytes.
  auto pack = [&](const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-out", (dir_ / name).string(),
                                     "-passout", "pass:secret"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto packed = testing::run(argv);
    EXPECT_EQ(packed.status, 0) << packed.err;
    return testing::read_bytes(dir_ / name);
  };

  const Bytes full = pack("full.pfx", {"-inkey", key_path().string(), "-in", certificate_path().string()});
  auto parsed = parse_pfx(full, "secret");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->certificate, certificate.der());
  // Only the administrator certificate was packed, so nothing is left for the chain.
  EXPECT_TRUE(parsed->chain.empty());
  // The key comes back as the same PKCS#8 DER that the KeyPair itself produces.
  EXPECT_TRUE(parsed->private_key == admin_key_.private_key_der().value());
  auto info = validate_admin_credential(*state_, *parsed, core::UtcDateTime::now());
  ASSERT_TRUE(info) << info.error().debug();

  // Certificates encrypted with RC2 and a SHA-1 MAC, as older tools write
  // them, open too, without RC2 becoming available to the rest of the process.
  const Bytes legacy = pack("legacy.pfx", {"-legacy", "-inkey", key_path().string(), "-in", certificate_path().string()});
  auto legacy_parsed = parse_pfx(legacy, "secret");
  ASSERT_TRUE(legacy_parsed) << legacy_parsed.error();
  EXPECT_EQ(legacy_parsed->certificate, certificate.der());
  EXPECT_TRUE(legacy_parsed->private_key == admin_key_.private_key_der().value());
  EXPECT_TRUE(validate_admin_credential(*state_, *legacy_parsed, core::UtcDateTime::now()));
  // After the legacy file has been read, RC2 still cannot be fetched from the default library
  // context, so the fetch returns null. EVP_CIPHER_free accepts null, and ERR_clear_error drops
  // the error the failed fetch queued so later OpenSSL calls do not see it.
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
  EXPECT_EQ(rc2, nullptr);
  EVP_CIPHER_free(rc2);
  ERR_clear_error();

  // The password differs only in case, and the MAC check rejects it.
  auto wrong = parse_pfx(full, "Secret");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Failed to parse PKCS#12: ")) << wrong.error();
  EXPECT_TRUE(wrong.error().ends_with("mac verify failure")) << wrong.error();
  // The first 40 bytes cut the outer structure short, so parsing fails.
  auto damaged = parse_pfx(Bytes(full.begin(), full.begin() + 40), "secret");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("Failed to parse PKCS#12: ")) << damaged.error();

  // -nokeys packs only the certificate and -nocerts only the key; each missing half has its own
  // message.
  const Bytes certificate_only = pack("cert.pfx", {"-nokeys", "-in", certificate_path().string()});
  auto no_key = parse_pfx(certificate_only, "secret");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "No private key chain found in PKCS#12");

  const Bytes key_only = pack("key.pfx", {"-nocerts", "-inkey", key_path().string()});
  auto no_certificate = parse_pfx(key_only, "secret");
  ASSERT_FALSE(no_certificate);
  EXPECT_EQ(no_certificate.error(), "No certificates found in PKCS#12");
}

// DER with every INTEGER of value `from` replaced by `to`, also inside
// OCTET STRINGs that hold DER (as PKCS#12 nests its parts); lengths redone.
// Returns nothing where the bytes are not DER.
std::optional<Bytes> replace_integers(ByteView der, const Bytes& from, const Bytes& to) {
  // Walks consecutive TLVs that use single-byte tags. The length is either short form or long form
  // with 1 to 4 length bytes. Each element is rebuilt with der::tlv, so every enclosing length
  // grows or shrinks with the replacement. For example, 02 02 08 01 becomes 02 04 05 f5 e1 00, two
  // bytes longer.
  Bytes out;
  std::size_t at = 0;
  while (at < der.size()) {
    if (at + 2 > der.size()) return std::nullopt;
    const std::uint8_t tag = der[at];
    std::size_t length = der[at + 1];
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      // A count of 0 is the BER indefinite form, which DER never uses; more than 4 length bytes is
      // not handled.
      if (count == 0 || count > 4 || at + 2 + count > der.size()) return std::nullopt;
      length = 0;
      // Big-endian accumulation: 82 01 f4 has count 2 and length 0x01f4 = 500.
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | der[at + 2 + i];
      header += count;
    }
    if (at + header + length > der.size()) return std::nullopt;
    const ByteView content = der.subspan(at + header, length);
    Bytes replaced(content.begin(), content.end());
    // Bit 0x20 marks a constructed element (SEQUENCE 0x30, SET 0x31, context tags such as 0xa0).
    // Its content must itself be DER, or the whole result is refused.
    if (tag & 0x20) {
      auto inner = replace_integers(content, from, to);
      if (!inner) return std::nullopt;
      replaced = std::move(*inner);
    } else if (tag == 0x04 && !content.empty() && content[0] == 0x30) {
      if (auto inner = replace_integers(content, from, to)) replaced = std::move(*inner);
    } else if (tag == 0x02 && replaced == from) {
      replaced = to;
    }
    const Bytes encoded = der::tlv(tag, replaced);
    out.insert(out.end(), encoded.begin(), encoded.end());
    at += header + length;
  }
  return out;
}

// A file asking for 100,000,000 rounds is refused before any key is derived
// with them: the MAC, an encrypted part or a shrouded key.
TEST_F(AdminCredential, Pkcs12IterationCountsAreBounded) {
  // Cases by what carries the count: by default the MAC, and its refusal comes first although
  // encryption uses the count too. With -nomaciter the count remains in the PBE parameters of the
  // encrypted certificates and the shrouded key. With -certpbe NONE as well, only the shrouded key
  // carries it.
  write_admin_files();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string refusal;
  } cases[] = {
      {"MAC", {}, "PKCS#12 MAC iteration count 100000000 is above 10000000"},
      {"encrypted certificates", {"-nomaciter"}, "PKCS#12 key derivation iteration count 100000000 is above 10000000"},
      {"shrouded key", {"-nomaciter", "-certpbe", "NONE"},
       "PKCS#12 key derivation iteration count 100000000 is above 10000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-out", (dir_ / "slow.pfx").string(),
                                     "-passout", "pass:secret", "-iter", "2049", "-inkey", key_path().string(),
                                     "-in", certificate_path().string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    auto packed = testing::run(argv);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const Bytes original = testing::read_bytes(dir_ / "slow.pfx");
    // The unmodified file opens, so the refusal below is caused by the changed count alone.
    ASSERT_TRUE(parse_pfx(original, "secret"));
    // 2049 (02 02 08 01) becomes 100,000,000 (02 04 05 F5 E1 00).
    auto slow = replace_integers(original, {0x08, 0x01}, {0x05, 0xf5, 0xe1, 0x00});
    ASSERT_TRUE(slow);
    // A difference proves at least one INTEGER with value 2049 was found and replaced.
    ASSERT_NE(*slow, original);
    auto refused = parse_pfx(*slow, "secret");
    ASSERT_FALSE(refused);
    // The refusal is the whole error, without the "Failed to parse PKCS#12: " prefix.
    EXPECT_EQ(refused.error(), c.refusal);
  }
}

}  // namespace
}  // namespace grelk::shell
