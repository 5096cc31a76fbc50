/*
 * Tests for the `ca` shell command: parsing algorithm words, making new CA ids, and the `init`
 * subcommand in quick (`-q`/`--quick`) and wizard modes. The CaInit fixture runs `cmd_ca` through
 * `run_handler` against the fixture's state store and state directory, and its helpers find the
 * stored CA records afterward. Each test checks the stored record fields, the printed output, the
 * warnings on standard error, the files written, and the certificate parsed with OpenSSL from the
 * stored PEM. Wizard tests type key presses into a FakeTerminal, and NoTerminal checks the
 * wizard's failure without a terminal.
 */
#include "shell/commands/ca.h"

#include <regex>

#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/encoding/hex.h"
#include "shell/commands/command_test_support.h"
#include "testing/keys.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;
using test::parse_x509;

// The accepted words differ only in letter case and in an optional "ec-" or "ecdsa-" prefix or a
// hyphen before the RSA size. Any other word gives nullopt, including an unsupported algorithm,
// the empty word and "p-256" with a hyphen inside the curve name.
TEST(KnownAlgorithm, WordsInAnyCase) {
  struct Case {
    const char* word;
    std::optional<AlgorithmId> id;
  };
  for (const Case& c : {Case{"p256", AlgorithmId::EcdsaP256}, Case{"EC-P256", AlgorithmId::EcdsaP256},
                        Case{"ecdsa-p256", AlgorithmId::EcdsaP256}, Case{"P384", AlgorithmId::EcdsaP384},
                        Case{"ec-p384", AlgorithmId::EcdsaP384}, Case{"ECDSA-P384", AlgorithmId::EcdsaP384},
                        Case{"rsa2048", AlgorithmId::Rsa2048}, Case{"RSA-2048", AlgorithmId::Rsa2048},
                        Case{"Rsa4096", AlgorithmId::Rsa4096}, Case{"rsa-4096", AlgorithmId::Rsa4096},
                        Case{"ed25519", std::nullopt}, Case{"rsa3072", std::nullopt},
                        Case{"rsa4096-pss", std::nullopt}, Case{"", std::nullopt}, Case{"p-256", std::nullopt}}) {
    // The streamed word names the case that failed, since all cases share one loop.
    EXPECT_EQ(known_algorithm(c.word), c.id) << c.word;
  }
}

// new_ca_id draws from the given generator until the id built from a draw is not a key of the map.
TEST(NewCaId, TypeNameAndEightHexDigitsNeverAnIdInUse) {
  CaMap existing;
  existing["root-01020304"] = StoredCa{};
  // Only the first four of the sixteen bytes appear in the id, as eight lowercase hex digits:
  // {0xab, 0xcd, 0xef, 0x01} gives "abcdef01". The first two draws both give the taken
  // "root-01020304", so the third is used.
  std::vector<std::array<std::uint8_t, 16>> draws = {{1, 2, 3, 4}, {1, 2, 3, 4}, {0xab, 0xcd, 0xef, 0x01}};
  std::size_t next = 0;
  auto id = new_ca_id(existing, CaType::Root, [&] { return std::optional(draws.at(next++)); });
  EXPECT_EQ(id.value(), "root-abcdef01");
  // A count of three shows one generator call per draw, the two rejected draws included.
  EXPECT_EQ(next, 3u);
  // With an empty map the first draw is accepted, and the prefix follows the CaType.
  EXPECT_EQ(new_ca_id({}, CaType::Intermediate, [] { return std::optional(std::array<std::uint8_t, 16>{}); }).value(),
            "intermediate-00000000");
  // Without a generator argument new_ca_id uses its own source, so only the format can be checked.
  EXPECT_TRUE(std::regex_match(new_ca_id({}, CaType::Software).value(), std::regex("software-[0-9a-f]{8}")));
  // An empty optional from the generator ends the search with a state error instead of another
  // draw.
  auto failed = new_ca_id({}, CaType::Root, [] { return std::optional<std::array<std::uint8_t, 16>>(); });
  EXPECT_EQ(failed.error().message(), "State error: Invalid state: Random number generator failed");
}

class CaInit : public test::StateFixture {
 protected:
  // Runs `cmd_ca` with the given words, subcommand first, and captures its result and printed
  // output.
  test::HandlerRun ca(std::vector<std::string> words) { return run_handler(cmd_ca, std::move(words)); }

  // A count other than one is recorded as a test failure, but the first map entry is still
  // returned.
  const StoredCa& only_ca() {
    EXPECT_EQ(state().cas().size(), 1u);
    return state().cas().begin()->second;
  }
  // Linear search by common name, returning the first match in map order. On a miss it records a
  // failure and returns a reference to a static empty record, so callers can go on without a
  // dangling reference.
  const StoredCa& ca_named(const std::string& common_name) {
    for (const auto& [id, ca] : state().cas()) {
      if (ca.common_name == common_name) return ca;
    }
    ADD_FAILURE() << "no CA " << common_name;
    static StoredCa none;
    return none;
  }
};

TEST_F(CaInit, SubcommandRouting) {
  // Subcommand names are case-sensitive and only the first word picks one. sign-csr given one
  // argument reports its full usage.
  EXPECT_EQ(ca({}).error(), "Missing argument: subcommand (list, show, init)");
  EXPECT_EQ(ca({"INIT"}).error(), "Unknown command: ca INIT");
  EXPECT_EQ(ca({"frobnicate", "init"}).error(), "Unknown command: ca frobnicate");
  EXPECT_EQ(ca({"sign-csr", "x"}).error(), "Missing argument: ca sign-csr <ca-id> <csr-file.pem>");
}

TEST_F(CaInit, QuickDefaultsMakeASelfSignedRoot) {
  auto created = ca({"init", "-q"});
  ASSERT_TRUE(created.result) << created.error();
  // A copy, not a reference, because reload() below replaces the state the reference would point
  // into.
  const StoredCa record = only_ca();
  EXPECT_TRUE(std::regex_match(record.id, std::regex("root-[0-9a-f]{8}"))) << record.id;
  EXPECT_EQ(record.common_name, "GRELK Root CA");
  EXPECT_EQ(record.ca_type, CaType::Root);
  EXPECT_EQ(record.algorithm, AlgorithmId::EcdsaP256);
  EXPECT_EQ(record.parent_id, std::nullopt);
  // The counter starts at zero after init; creating the CA's own certificate leaves it there.
  EXPECT_EQ(record.serial_counter, 0u);

  std::string dir = state_dir().string() + "/" + record.id;
  EXPECT_TRUE(created.out.starts_with("Creating Root CA: GRELK Root CA (GRELK PKI)\nAlgorithm: ECDSA P-256\n\n"
                                      "CA created successfully!\nCA ID:       " +
                                      record.id + "\nCertificate: " + dir + "/ca.crt\nPrivate Key: " + dir +
                                      "/ca.key\n"))
      << created.out;
  // Quick init also issues a first CRL, numbered 1, as the state check below confirms.
  EXPECT_TRUE(created.out.ends_with("/ca.key\nInitial CRL: #1 (valid 7 days, 0 entries)\n\n")) << created.out;
  ASSERT_TRUE(state().crls().contains(record.id));
  EXPECT_EQ(state().crls().at(record.id).crl_number, 1u);

  EXPECT_EQ(testing::read_file(dir + "/ca.crt"), *record.certificate_pem);
  EXPECT_EQ(testing::read_file(dir + "/ca.key"),
            std::string(record.private_key_pem->data(), record.private_key_pem->size()));
  // The key file is written readable and writable by its owner only.
  EXPECT_EQ(test::file_mode(dir + "/ca.key"), 0600u);

  auto certificate = parse_x509(*record.certificate_pem);
  EXPECT_EQ(test::name_text(X509_get_subject_name(certificate.get())), "CN=GRELK Root CA,O=GRELK PKI");
  // A self-signed root: the issuer DER equals the subject DER, and the signature checks against
  // the certificate's own key.
  EXPECT_EQ(test::name_der(X509_get_issuer_name(certificate.get())),
            test::name_der(X509_get_subject_name(certificate.get())));
  EXPECT_TRUE(test::signed_by(certificate.get(), certificate.get()));
  EXPECT_TRUE(X509_check_ca(certificate.get()));
  EXPECT_EQ(X509_get_pathlen(certificate.get()), -1);  // no path length constraint
  EXPECT_EQ(X509_get_key_usage(certificate.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE |
                                                                              KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(certificate.get()), UINT32_MAX);  // none
  Bytes key_id = test::subject_key_id(certificate.get());
  // For a self-signed root the authority key identifier is its own subject key identifier.
  EXPECT_EQ(test::authority_key_id(certificate.get()), key_id);
  // The issuance-info JSON records "ca_id" as the hex of the first 8 bytes of the subject key
  // identifier, 16 hex digits in all.
  EXPECT_NE(test::issuance_info(certificate.get()).find("\"ca_id\":\"" + hex::encode(ByteView(key_id).first(8)) + "\""),
            std::string::npos);
  // Root validity is 20 years, compared by calendar year only.
  EXPECT_EQ(record.expires_at.civil().year - record.created_at.civil().year, 20);

  // The store saved the record: a new run sees it.
  reload();
  // After reload the record is read back from what the store wrote.
  EXPECT_EQ(only_ca().id, record.id);
}

TEST_F(CaInit, QuickOptionsAsReadFromTheWords) {
  struct Case {
    std::vector<std::string> words;
    std::string common_name;
    CaType type;
    AlgorithmId algorithm;
    int path_length;  // -1: none
    int years;
    std::string warnings;  // on standard error
  };
  // These cases show the parsing rules. "issuing" is another word for intermediate, and --type is
  // case-sensitive while --algo is not. --algorithm is an alias of --algo, and when both appear
  // the first counts. A value is taken verbatim even when it is empty or looks like an option.
  // Intermediate and software CAs get path length 0 and 10 years; roots get no path length
  // constraint and 20 years.
  const Case cases[] = {
      {{"init", "-q", "--type", "intermediate"}, "GRELK Root CA", CaType::Intermediate, AlgorithmId::EcdsaP256, 0, 10, ""},
      {{"init", "--type", "issuing", "--quick"}, "GRELK Root CA", CaType::Intermediate, AlgorithmId::EcdsaP256, 0, 10, ""},
      {{"init", "-q", "--type", "software", "--cn", "Soft"}, "Soft", CaType::Software, AlgorithmId::EcdsaP256, 0, 10, ""},
      {{"init", "-q", "--type", "root", "--algo", "EC-P384", "--cn", "R"}, "R", CaType::Root, AlgorithmId::EcdsaP384,
       -1, 20, ""},
      // An unknown value keeps its default, and says so.
      {{"init", "-q", "--type", "Intermediate", "--cn", "Cap"}, "Cap", CaType::Root, AlgorithmId::EcdsaP256, -1, 20,
       "Warning: unknown value \"Intermediate\" for --type; using root\n"},
      {{"init", "-q", "--algo", "ed25519", "--cn", "E"}, "E", CaType::Root, AlgorithmId::EcdsaP256, -1, 20,
       "Warning: unknown value \"ed25519\" for --algo; using ecdsa-p256\n"},
      {{"init", "-q", "--type", "", "--algorithm", "p-384", "--cn", "Both"}, "Both", CaType::Root,
       AlgorithmId::EcdsaP256, -1, 20,
       "Warning: unknown value \"\" for --type; using root\n"
       "Warning: unknown value \"p-384\" for --algorithm; using ecdsa-p256\n"},
      {{"init", "-q", "--algorithm", "P384", "--algo", "rsa2048", "--cn", "P"}, "P", CaType::Root,
       AlgorithmId::EcdsaP384, -1, 20,
       "Warning: ca init ignores the second \"--algo\" (the first, \"--algorithm\", counts)\n"},
      {{"init", "-q", "--cn", ""}, "", CaType::Root, AlgorithmId::EcdsaP256, -1, 20, ""},
      {{"init", "-q", "--cn", "--org"}, "--org", CaType::Root, AlgorithmId::EcdsaP256, -1, 20, ""},
  };
  // All cases share one fixture, so CAs accumulate. The first two both use the default common name
  // with identical expectations, so either record found by ca_named satisfies them.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    ::testing::internal::CaptureStderr();
    auto created = ca(c.words);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
    ASSERT_TRUE(created.result) << created.error();
    const StoredCa& record = ca_named(c.common_name);
    EXPECT_EQ(record.ca_type, c.type);
    EXPECT_EQ(record.algorithm, c.algorithm);
    // The id prefix follows the resolved type, not the word typed.
    EXPECT_TRUE(record.id.starts_with(c.type == CaType::Root ? "root-" : c.type == CaType::Software ? "software-"
                                                                                                   : "intermediate-"));
    auto certificate = parse_x509(*record.certificate_pem);
    EXPECT_EQ(X509_get_pathlen(certificate.get()), c.path_length);
    EXPECT_EQ(record.expires_at.civil().year - record.created_at.civil().year, c.years);
  }
  // The option as the last word takes the default.
  auto last = ca({"init", "-q", "--org", "Org", "--cn"});
  ASSERT_TRUE(last.result) << last.error();
  // The trailing --cn leaves the default common name, while the earlier --org still applies.
  EXPECT_NE(last.out.find("Creating Root CA: GRELK Root CA (Org)\n"), std::string::npos);
}

TEST_F(CaInit, TpmIsRefusedBeforeAnythingHappens) {
  // The TPM refusal comes before the creation banner, so nothing is printed, no CA is stored and
  // no state.json is written.
  auto refused = ca({"init", "-q", "--cn", "X", "--tpm", "--tpm-device", "/dev/tpm0"});
  EXPECT_EQ(refused.error(), "Invalid argument: TPM key-store support is not available in this build");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(state().cas().empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "state.json"));
}

TEST_F(CaInit, ParentSignsWithItsSubjectAndKeyIdentifier) {
  ASSERT_TRUE(ca({"init", "-q", "--cn", "Parent Root", "--org", "Parent Org"}).result);
  const StoredCa root = only_ca();
  // "root" is not the root CA's generated id, yet the parent lookup succeeds.
  auto created = ca({"init", "-q", "--type", "intermediate", "--parent", "root", "--cn", "Child", "--algo", "p384"});
  ASSERT_TRUE(created.result) << created.error();
  EXPECT_NE(created.out.find("Parent CA: root\n"), std::string::npos);

  const StoredCa& child = ca_named("Child");
  EXPECT_EQ(child.parent_id, "root");  // as typed, not resolved
  EXPECT_EQ(child.algorithm, AlgorithmId::EcdsaP384);
  // Signing a child does not advance the parent's serial counter.
  EXPECT_EQ(ca_named("Parent Root").serial_counter, 0u);
  auto parent_certificate = parse_x509(*root.certificate_pem);
  auto certificate = parse_x509(*child.certificate_pem);
  EXPECT_EQ(test::name_der(X509_get_issuer_name(certificate.get())),
            test::name_der(X509_get_subject_name(parent_certificate.get())));
  EXPECT_EQ(test::authority_key_id(certificate.get()), test::subject_key_id(parent_certificate.get()));
  // The child has its own key, so the two subject key identifiers differ.
  EXPECT_NE(test::subject_key_id(certificate.get()), test::subject_key_id(parent_certificate.get()));
  EXPECT_TRUE(test::signed_by(certificate.get(), parent_certificate.get()));
  EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_ecdsa_with_SHA256);  // the parent key's
  // The issuance information names the signing key.
  EXPECT_NE(test::issuance_info(certificate.get())
                .find(hex::encode(ByteView(test::subject_key_id(parent_certificate.get())).first(8))),
            std::string::npos);
}

TEST_F(CaInit, ParentWithoutSubjectKeyIdentifierGetsAComputedOne) {
  const core::KeyPair& key = testing::test_key(AlgorithmId::EcdsaP256);
  Bytes public_key = key.public_key_der().value();
  // The parent certificate is built without either key identifier extension, so its authority key
  // identifier must be derived another way.
  auto certificate = core::CertificateBuilder::create(core::NameBuilder("Bare").build(), public_key,
                                                      AlgorithmId::EcdsaP256)
                         .include_subject_key_identifier(false)
                         .include_authority_key_identifier(false)
                         .basic_constraints(true, std::nullopt)
                         .build_and_sign(key.algorithm())
                         .value();
  StoredCa bare;
  bare.id = "bare";
  bare.common_name = "Bare";
  bare.algorithm = AlgorithmId::EcdsaP256;
  bare.certificate_pem = core::encode_certificate_pem(certificate).value();
  bare.private_key_pem = key.private_key_pem().value();
  // Stored directly, bypassing `ca init`.
  ASSERT_TRUE(state().add_ca(bare));

  ASSERT_TRUE(ca({"init", "-q", "--parent", "bare", "--cn", "Under Bare"}).result);
  auto child = parse_x509(*ca_named("Under Bare").certificate_pem);
  // The child's authority key identifier is computed from the parent's public key.
  EXPECT_EQ(test::authority_key_id(child.get()), core::SubjectKeyIdentifier::from_public_key(public_key).id);
}

TEST_F(CaInit, ParentFailures) {
  auto missing = ca({"init", "-q", "--parent", "nope"});
  EXPECT_EQ(missing.error(), "Invalid argument: Parent CA 'nope' not found");
  // The banner and parent lines are printed before the lookup fails, so the output stops after
  // "Parent CA: nope".
  EXPECT_EQ(missing.out, "Creating Root CA: GRELK Root CA (GRELK PKI)\nAlgorithm: ECDSA P-256\nParent CA: nope\n");

  StoredCa keyless;
  keyless.id = "keyless";
  keyless.certificate_pem = "x";
  ASSERT_TRUE(state().add_ca(keyless));
  StoredCa certless;
  certless.id = "certless";
  certless.private_key_pem = SecretString("x");
  ASSERT_TRUE(state().add_ca(certless));
  // The certificate "x" is never parsed here because the missing key is reported first.
  EXPECT_EQ(ca({"init", "-q", "--parent", "keyless"}).error(), "State error: Invalid state: Parent CA has no private key");
  EXPECT_EQ(ca({"init", "-q", "--parent", "certless"}).error(),
            "State error: Invalid state: Parent CA has no certificate");
  // add_ca with an existing id replaces that record; the count below stays two.
  keyless.private_key_pem = SecretString("x");
  ASSERT_TRUE(state().add_ca(keyless));
  EXPECT_TRUE(ca({"init", "-q", "--parent", "keyless"}).error().starts_with(
      "State error: Invalid state: Failed to parse CA cert: "));
  // None of the failed runs stored a CA.
  EXPECT_EQ(state().cas().size(), 2u);
}

TEST_F(CaInit, ParentMustBeWithinItsValidity) {
  const std::int64_t now = core::UtcDateTime::now().seconds;
  constexpr std::int64_t kDay = 86400;
  // Each helper CA has the given notBefore and notAfter seconds. "short" is valid now but ends 30
  // days from now.
  ASSERT_TRUE(state().add_ca(test::ca_valid_between("expired", now - 30 * kDay, now - kDay)));
  ASSERT_TRUE(state().add_ca(test::ca_valid_between("future", now + kDay, now + 30 * kDay)));
  ASSERT_TRUE(state().add_ca(test::ca_valid_between("short", now - kDay, now + 30 * kDay)));
  EXPECT_EQ(ca({"init", "-q", "--type", "intermediate", "--parent", "expired"}).error(),
            "State error: Invalid state: Invalid certificate: CA certificate has expired \u2014 cannot issue "
            "certificates");
  EXPECT_EQ(ca({"init", "-q", "--type", "intermediate", "--parent", "future"}).error(),
            "State error: Invalid state: Invalid certificate: CA certificate is not yet valid (notBefore is in the "
            "future)");
  // Both refusals left the three stored CAs unchanged.
  EXPECT_EQ(state().cas().size(), 3u);

  // Ten years under a parent that has thirty days left: made, with a warning.
  ::testing::internal::CaptureStderr();
  auto child = ca({"init", "-q", "--type", "intermediate", "--parent", "short", "--cn", "Child"});
  const std::string warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(child.result) << child.error();
  EXPECT_TRUE(warning.starts_with("Warning: the certificate is valid until ")) << warning;
  EXPECT_NE(warning.find("after its issuing CA's certificate expires"), std::string::npos) << warning;
  // The child keeps its full ten years instead of being cut to the parent's end. More than 9 × 365
  // days leaves room for leap days.
  EXPECT_GT(ca_named("Child").expires_at.seconds, now + 9 * 365 * kDay);
}

TEST_F(CaInit, WizardWithoutTerminalFailsAndChangesNothing) {
  test::NoTerminal no_terminal;
  auto failed = ca({"init"});
  // The wizard banner is printed before the terminal is needed, so the error comes after it.
  EXPECT_EQ(failed.error(), "IO error: IO error: not a terminal");
  EXPECT_EQ(failed.out, "\nCA Initialization Wizard\n========================================\n\n");
  EXPECT_TRUE(state().cas().empty());
}

TEST_F(CaInit, WizardRootWithItsAnswers) {
  test::FakeTerminal terminal;
  // Root CA; CN; O default; C; ECDSA P-384; 0 years; confirm.
  terminal.type(std::string(test::kDown) + "\rWizard Root\r\rDE\r" + test::kDown + test::kDown + "\r0\r\r");
  auto created = ca({"init"});
  ASSERT_TRUE(created.result) << created.error() << terminal.drawn();
  const StoredCa& record = only_ca();
  EXPECT_EQ(record.algorithm, AlgorithmId::EcdsaP384);
  EXPECT_EQ(record.parent_id, std::nullopt);
  auto certificate = parse_x509(*record.certificate_pem);
  EXPECT_EQ(test::name_text(X509_get_subject_name(certificate.get())), "CN=Wizard Root,O=GRELK PKI,C=DE");
  // A wizard root gets path length 1, unlike the quick root, which has none.
  EXPECT_EQ(X509_get_pathlen(certificate.get()), 1);
  // Zero years: from 300 seconds before creation until creation.
  int days = -1, seconds = -1;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                             X509_get0_notAfter(certificate.get())));
  EXPECT_EQ(days * 86400 + seconds, 300);
  EXPECT_NE(created.out.find("Summary:\n  Type:         Root\n  Common Name:  Wizard Root\n  Organization: GRELK PKI\n"
                             "  Country:      DE\n  Algorithm:    ECDSA P-384\n  Validity:     0 years\n\n"),
            std::string::npos)
      << created.out;
  EXPECT_NE(created.out.find("Generating ECDSA P-384 key pair...\nBuilding CA certificate...\n\n"
                             "CA created successfully!\n\nCA ID:       " +
                             record.id),
            std::string::npos)
      << created.out;
  // The wizard makes no CRL.
  EXPECT_EQ(created.out.find("CRL"), std::string::npos);
}

TEST_F(CaInit, WizardIntermediateNeedsARootAndIsSignedByIt) {
  {
    test::FakeTerminal terminal;
    // Choosing intermediate with no root CAs prints an error yet returns success and stores
    // nothing.
    terminal.type(std::string(test::kDown) + test::kDown + "\r");
    auto refused = ca({"init"});
    ASSERT_TRUE(refused.result) << refused.error();
    EXPECT_TRUE(refused.out.ends_with("\nError: No root CAs available. Create a root CA first.\n")) << refused.out;
    EXPECT_TRUE(state().cas().empty());
  }
  ASSERT_TRUE(ca({"init", "-q", "--cn", "B Root"}).result);
  ASSERT_TRUE(ca({"init", "-q", "--cn", "A Software", "--type", "software"}).result);
  ASSERT_TRUE(ca({"init", "-q", "--cn", "A Root"}).result);
  const StoredCa b_root = ca_named("B Root");
  {
    test::FakeTerminal terminal;
    // Intermediate; the roots offered are "A Root" then "B Root": take the second.
    terminal.type(std::string(test::kDown) + test::kDown + "\r" + test::kDown + test::kDown + "\rIssuing\r\r\r" +
                  test::kDown + "\r\r\r");
    auto created = ca({"init"});
    ASSERT_TRUE(created.result) << created.error();
    std::string drawn = terminal.drawn();
    EXPECT_NE(drawn.find("A Root (" + ca_named("A Root").id + ")"), std::string::npos) << drawn;
    // Only root CAs are offered as parents: the roots are listed as "name (id)" and the software
    // CA is left out.
    EXPECT_EQ(drawn.find("A Software"), std::string::npos) << drawn;
    // The wizard stores the parent's generated id, unlike quick mode, which keeps the word as
    // typed.
    EXPECT_NE(created.out.find("  Parent CA:    " + b_root.id + "\n"), std::string::npos) << created.out;
  }
  const StoredCa& intermediate = ca_named("Issuing");
  EXPECT_EQ(intermediate.ca_type, CaType::Intermediate);
  EXPECT_EQ(intermediate.parent_id, b_root.id);
  auto root_certificate = parse_x509(*b_root.certificate_pem);
  auto certificate = parse_x509(*intermediate.certificate_pem);
  // An intermediate under a root gets path length 0.
  EXPECT_EQ(X509_get_pathlen(certificate.get()), 0);
  EXPECT_TRUE(test::signed_by(certificate.get(), root_certificate.get()));
  EXPECT_EQ(test::name_der(X509_get_issuer_name(certificate.get())),
            test::name_der(X509_get_subject_name(root_certificate.get())));
  EXPECT_EQ(test::authority_key_id(certificate.get()), test::subject_key_id(root_certificate.get()));
}

TEST_F(CaInit, WizardDeclinedChangesNothing) {
  test::FakeTerminal terminal;
  // Answering "n" at the confirmation prints "Cancelled.", returns success and writes no state
  // file.
  terminal.type(std::string(test::kDown) + "\r\r\r\r" + test::kDown + "\r\rn");
  auto declined = ca({"init"});
  ASSERT_TRUE(declined.result) << declined.error();
  EXPECT_TRUE(declined.out.ends_with("\nCancelled.\n")) << declined.out;
  EXPECT_TRUE(state().cas().empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "state.json"));
}

}  // namespace
}  // namespace grelk::shell
