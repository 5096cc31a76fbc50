// test-labels: interop
// Certificates we build, read by tools nobody here wrote: openssl, certtool
// (GnuTLS) and python3-cryptography.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/cert/builder.h"
#include "core/der/writer.h"
#include "testing/keys.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using ::testing::HasSubstr;
using grelk::testing::from_hex;
using grelk::testing::kAllKeyKinds;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::test_key;
using grelk::testing::write_file;

// The public half of the fixed test key of that kind, as DER SubjectPublicKeyInfo; the same test
// key signs whenever a certificate of that kind is the issuer.
Bytes spki(AlgorithmId kind) { return test_key(kind).public_key_der().value(); }

// A self-signed CA: no issuer is set, so the issuer is the subject and the default authority key
// identifier equals the root's own. A path length of 0 lets it sign only end-entity certificates;
// the strict-verifier test passes 1 to allow one intermediate.
Certificate make_root(AlgorithmId kind, std::uint8_t path_length = 0) {
  const DistinguishedName subject =
      NameBuilder("Test Root " + std::string(display_name(kind))).organization("Grelk Test").country("DE").build();
  auto root = CertificateBuilder::create(subject, spki(kind), kind)
                  .basic_constraints(true, path_length)
                  .key_usage(KeyUsage{KeyUsage::kDigitalSignature | KeyUsage::kKeyCertSign | KeyUsage::kCrlSign})
                  .build_and_sign(test_key(kind).algorithm());
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(root) << root.error().message();
  return std::move(root).value();
}

// An end-entity TLS server certificate for leaf.example. Its issuer name is the root's subject
// copied byte for byte and its AKI is the root's SKI, so chain builders link it to `root`. It is
// signed with root_kind's test key, so the caller must pass the kind whose test key made `root`,
// or the signature will not verify.
Certificate make_leaf(const Certificate& root, AlgorithmId root_kind, AlgorithmId leaf_kind) {
  // This DNS name is what the Python server verifier checks against.
  SubjectAltName san;
  san.dns_names = {"leaf.example"};
  auto leaf = CertificateBuilder::create(NameBuilder("leaf.example").build(), spki(leaf_kind), leaf_kind)
                  .issuer_name(root.subject().value())
                  .authority_key_identifier(root.subject_key_identifier().value())
                  .basic_constraints(false, std::nullopt)
                  .key_usage(KeyUsage{KeyUsage::kDigitalSignature})
                  .extended_key_usage(ExtendedKeyUsage::tls_server())
                  .subject_alt_name(san)
                  .build_and_sign(test_key(root_kind).algorithm());
  EXPECT_TRUE(leaf) << leaf.error().message();
  return std::move(leaf).value();
}

class EveryKindTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryKindTest, RootAndLeafVerifyWithOpensslAndCerttool) {
  const AlgorithmId kind = kAllKeyKinds[GetParam()];
  // Every kind is also the subject key of another kind's leaf.
  const AlgorithmId leaf_kind = kAllKeyKinds[(GetParam() + 1) % kAllKeyKinds.size()];
  const Certificate root = make_root(kind);
  const Certificate leaf = make_leaf(root, kind, leaf_kind);

  TempDir dir;
  // PEM files are written because both openssl and certtool are handed file paths.
  write_file(dir / "root.pem", encode_certificate_pem(root).value());
  write_file(dir / "leaf.pem", encode_certificate_pem(leaf).value());
  const std::string root_file = (dir / "root.pem").string();
  const std::string leaf_file = (dir / "leaf.pem").string();

  // The root verifies against itself as its trust anchor; -x509_strict turns on OpenSSL's stricter
  // certificate checks for both files.
  for (const std::string& file : {root_file, leaf_file}) {
    auto verified = run({"openssl", "verify", "-x509_strict", "-CAfile", root_file, file});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // On success openssl verify prints the path followed by ": OK", so the whole output is
    // compared.
    EXPECT_EQ(verified.out, file + ": OK\n");
  }
  // GnuTLS checks the leaf against the root given as its CA.
  auto certtool = run({"certtool", "--verify", "--load-ca-certificate", root_file, "--infile", leaf_file});
  EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;
  EXPECT_THAT(certtool.out, HasSubstr("Chain verification output: Verified."));
  // --verify-chain reads the chain from one file, leaf first and root last, with no separate trust
  // anchor option.
  write_file(dir / "chain.pem", encode_certificate_pem(leaf).value() + encode_certificate_pem(root).value());
  auto chain = run({"certtool", "--verify-chain", "--infile", (dir / "chain.pem").string()});
  EXPECT_EQ(chain.status, 0) << chain.out << chain.err;
  EXPECT_THAT(chain.out, HasSubstr("Chain verification output: Verified."));

  // Both AlgorithmIdentifiers of each certificate, the TBSCertificate's and
  // the outer one, carry the same parameters.
  const auto expected = grelk::testing::signature_algorithm_of(kind);
  for (const Certificate* certificate : {&root, &leaf}) {
    const auto parameters = grelk::testing::algorithm_parameters(certificate->der(), expected.name);
    // An Ed25519 root names the algorithm a third time, for its key.
    EXPECT_GE(parameters.size(), 2u) << expected.name;
    // Each identifier found must carry the expected parameters, so one with missing or different
    // parameters fails here.
    for (const auto& found : parameters) EXPECT_EQ(found, expected.parameters) << expected.name;
  }

  // The other way round, OpenSSL refuses a leaf whose signature was made by
  // another key.
  const Certificate stranger = make_leaf(make_root(leaf_kind), leaf_kind, leaf_kind);
  // The stranger leaf was signed by a root of leaf_kind made just above, not by the key of
  // root_file.
  write_file(dir / "stranger.pem", encode_certificate_pem(stranger).value());
  auto refused = run({"openssl", "verify", "-x509_strict", "-CAfile", root_file, (dir / "stranger.pem").string()});
  // Only a non-zero status is required, whatever reason OpenSSL gives.
  EXPECT_NE(refused.status, 0);
}

// Names each instance after the kind's debug_name instead of its index.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKindTest, ::testing::Range<std::size_t>(0, kAllKeyKinds.size()),
                         [](const auto& info) { return std::string(debug_name(kAllKeyKinds[info.param])); });

// The chain verifier of python3-cryptography 42 and later (a Rust X.509
// path builder) refuses RSA signature AlgorithmIdentifiers without their NULL
// parameters. Debian 12's /usr/bin/python3 has an older version without it:
// this one check takes the first python3 that has one new enough.
std::optional<std::string> python_with_policy_verifier(std::string& seen) {
  // Tries python3 from PATH first, then the system one; each attempt's output or error goes into
  // `seen` for the skip message.
  for (const char* python : {"python3", "/usr/bin/python3"}) {
    // Importing cryptography.x509.verification fails on versions that lack it, which gives a
    // non-zero status; otherwise only the major version is printed.
    const auto version = run({python, "-c", "import cryptography, cryptography.x509.verification; "
                                            "print(cryptography.__version__.split('.')[0])"});
    seen += std::string(python) + ": " + (version.status == 0 ? version.out : version.err) + "\n";
    // atoi reads the leading digits, so an output of 42 followed by a newline gives 42.
    if (version.status == 0 && std::atoi(version.out.c_str()) >= 42) return python;
  }
  return std::nullopt;
}

TEST(StrictVerifierTest, PythonPolicyVerifierAcceptsALeafUnderRsaRootAndIntermediate) {
  std::string seen;
  const auto python = python_with_policy_verifier(seen);
  // The test is skipped, not failed, when no interpreter qualifies; the message lists what each
  // candidate reported.
  if (!python) GTEST_SKIP() << "no python3 with cryptography 42 or later (x509.verification):\n" << seen;
  // Path length 1 lets this root sign the CA intermediate below, whose own 0 stops any further
  // CAs.
  const Certificate root = make_root(AlgorithmId::Rsa2048, 1);
  // An RSA-3072 CA issued by the RSA-2048 root, linked by the copied issuer name and the root's
  // SKI as AKI, and signed with the root's key.
  auto intermediate =
      CertificateBuilder::create(NameBuilder("Test Intermediate RSA-3072").organization("Grelk Test").build(),
                                 spki(AlgorithmId::Rsa3072), AlgorithmId::Rsa3072)
          .issuer_name(root.subject().value())
          .authority_key_identifier(root.subject_key_identifier().value())
          .basic_constraints(true, 0)
          .key_usage(KeyUsage{KeyUsage::kDigitalSignature | KeyUsage::kKeyCertSign | KeyUsage::kCrlSign})
          .build_and_sign(test_key(AlgorithmId::Rsa2048).algorithm());
  ASSERT_TRUE(intermediate) << intermediate.error().message();
  // The leaf carries a P-256 key and is signed with the RSA-3072 test key, which is the
  // intermediate's key.
  const Certificate leaf = make_leaf(*intermediate, AlgorithmId::Rsa3072, AlgorithmId::EcdsaP256);

  TempDir dir;
  write_file(dir / "root.pem", encode_certificate_pem(root).value());
  write_file(dir / "intermediate.pem", encode_certificate_pem(*intermediate).value());
  write_file(dir / "leaf.pem", encode_certificate_pem(leaf).value());
  // Builds a server verifier that trusts only the root, for the DNS name leaf.example, and prints
  // the length of the chain that verify returns.
  const std::string script = R"(
import sys
from cryptography import x509
from cryptography.x509.verification import PolicyBuilder, Store
root, intermediate, leaf = (x509.load_pem_x509_certificate(open(p, 'rb').read()) for p in sys.argv[1:4])
verifier = PolicyBuilder().store(Store([root])).build_server_verifier(x509.DNSName('leaf.example'))
print(len(verifier.verify(leaf, [intermediate])))
)";
  auto verified = run({*python, "-c", script, (dir / "root.pem").string(), (dir / "intermediate.pem").string(),
                       (dir / "leaf.pem").string()});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // 3 means leaf, intermediate and root, all accepted by the strict path builder.
  EXPECT_EQ(verified.out, "3\n");
}

// A certificate carrying all 24 extensions.
Certificate make_full_certificate() {
  // Four SAN entry types, each of which OpenSSL prints in a fixed form checked below.
  SubjectAltName san;
  san.dns_names = {"full.example"};
  san.ip_addresses = {Ipv4Address{192, 0, 2, 1}};
  san.email_addresses = {"ops@full.example"};
  san.uris = {"https://full.example/"};
  SubjectAltName ian;
  ian.dns_names = {"issuer.example"};

  CertificatePolicies policies;
  // One policy with a CPS pointer and a user notice that has explicit text only.
  policies.policies = {{"1.3.6.1.4.1.32473.1.1.0",
                        {Cps{"http://cps.example/cps"}, UserNotice{std::nullopt, std::string("Test notice")}}}};
  policies.policy_oids = {"1.3.6.1.4.1.32473.1.1.0"};
  NameConstraints constraints;
  constraints.permitted_dns = {"example.com"};
  constraints.excluded_dns = {"bad.example.com"};

  // log_id is filled with one repeated byte; the OpenSSL test checks only the version line of the
  // SCT.
  Sct sct;
  sct.log_id.fill(0xab);
  sct.timestamp = 1'700'000'000'000;
  sct.signature.signature = from_hex("3006020101020101");

  // The id and time set here show up in the UTF8String that the OpenSSL test finds inside the
  // extension value.
  GrelkIssuanceInfo info = GrelkIssuanceInfo::create_at(
      "0a1b2c3d4e5f6071", std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1'900'000'000)));

  // The subject key identifier is not set, but the builder includes it by default, computed from
  // the key; the AKI is given explicitly, so it differs from the SKI.
  auto certificate =
      CertificateBuilder::create(NameBuilder("Full Extensions").organization("Grelk Test").build(),
                                 spki(AlgorithmId::EcdsaP256), AlgorithmId::EcdsaP256)
          .basic_constraints(true, 1)
          .key_usage(KeyUsage{KeyUsage::kDigitalSignature | KeyUsage::kKeyCertSign | KeyUsage::kCrlSign})
          .extended_key_usage(ExtendedKeyUsage{{std::string(ExtendedKeyUsage::kServerAuth),
                                                std::string(ExtendedKeyUsage::kClientAuth)}})
          .authority_key_identifier(from_hex("0102030405060708090a0b0c0d0e0f1011121314"))
          .subject_alt_name(san)
          .issuer_alt_name(ian)
          .crl_distribution_points(CrlDistributionPoints::with_url("http://crl.example/ca.crl"))
          .freshest_crl(CrlDistributionPoints::with_url("http://crl.example/delta.crl"))
          .authority_info_access(AuthorityInfoAccess{{"http://ocsp.example"}, {"http://ca.example/ca.crt"}})
          .subject_information_access(SubjectInformationAccess{{"http://repo.example/"}, {}})
          .certificate_policies(policies)
          .issuance_info(info)
          .no_rev_avail(true)
          .ocsp_no_check(true)
          .tls_feature(TlsFeature{{TlsFeature::kStatusRequest}})
          .inhibit_any_policy(InhibitAnyPolicy{2})
          .policy_mappings(PolicyMappings{{{"1.2.3.4", "1.2.3.5"}}})
          .name_constraints(constraints)
          .policy_constraints(PolicyConstraints{0, 3})
          .sct_list(SctList{{sct}})
          .cms_content_constraints(CmsContentConstraints{{{"1.2.840.113549.1.9.16.1.4", true}}})
          .qc_statements(QcStatements{{{"0.4.0.1862.1.1", std::nullopt}}})
          .smime_capabilities(SmimeCapabilities{{der::oid_literal("2.16.840.1.101.3.4.1.42")}})
          .build_and_sign(test_key(AlgorithmId::EcdsaP256).algorithm());
  EXPECT_TRUE(certificate) << certificate.error().message();
  return std::move(certificate).value();
}

TEST(FullCertificateTest, OpensslPrintsEveryExtensionWithItsValue) {
  TempDir dir;
  write_file(dir / "full.pem", encode_certificate_pem(make_full_certificate()).value());
  auto text = run({"openssl", "x509", "-noout", "-text", "-in", (dir / "full.pem").string()});
  ASSERT_EQ(text.status, 0) << text.err;
  // Each entry is a substring of the openssl x509 -text output: the header, ": critical" where the
  // extension is critical, and for most entries the first value lines. Extensions shown here by
  // dotted OID appear with no value.
  const std::string expected[] = {
      "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:1",
      "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign",
      "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client Authentication",
      "X509v3 Subject Key Identifier: \n",
      "X509v3 Authority Key Identifier: \n                "
      "01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14",
      "X509v3 Subject Alternative Name: \n                DNS:full.example, IP Address:192.0.2.1, "
      "email:ops@full.example, URI:https://full.example/",
      "X509v3 Issuer Alternative Name: \n                DNS:issuer.example",
      "X509v3 CRL Distribution Points: \n                Full Name:\n                  "
      "URI:http://crl.example/ca.crl",
      "X509v3 Freshest CRL: \n                Full Name:\n                  URI:http://crl.example/delta.crl",
      "Authority Information Access: \n                OCSP - URI:http://ocsp.example\n"
      "                CA Issuers - URI:http://ca.example/ca.crt",
      "Subject Information Access: \n                CA Repository - URI:http://repo.example/",
      "X509v3 Certificate Policies: \n                Policy: 1.3.6.1.4.1.32473.1.1.0\n"
      "                  CPS: http://cps.example/cps\n                  User Notice:\n"
      "                    Explicit Text: Test notice",
      "1.3.6.1.4.1.32473.1.2.4: \n",
      "X509v3 No Revocation Available: critical\n",
      "OCSP No Check: \n",
      "TLS Feature: \n                status_request",
      "X509v3 Inhibit Any Policy: critical\n                2",
      "X509v3 Policy Mappings: critical\n                1.2.3.4:1.2.3.5",
      "X509v3 Name Constraints: critical\n                Permitted:\n                  DNS:example.com\n"
      "                Excluded:\n                  DNS:bad.example.com",
      "X509v3 Policy Constraints: critical\n                Require Explicit Policy:0, Inhibit Policy Mapping:3",
      "CT Precertificate SCTs: \n                Signed Certificate Timestamp:\n                    Version   : v1 (0x0)",
      "1.3.6.1.5.5.7.1.18: \n",
      "qcStatements: \n",
      "S/MIME Capabilities: \n",
  };
  // Substring checks leave the order and any other text free; the Python test pins the order.
  for (const auto& piece : expected) EXPECT_THAT(text.out, HasSubstr(piece));

  // The issuance information, as OpenSSL's DER parser reads the extension value.
  auto parsed = run({"openssl", "asn1parse", "-in", (dir / "full.pem").string()});
  // asn1parse puts the extension's OCTET STRING on the line after its OID, and that line starts
  // with the byte offset.
  const std::size_t oid_line = parsed.out.find(":1.3.6.1.4.1.32473.1.2.4\n");
  ASSERT_NE(oid_line, std::string::npos) << parsed.out;
  const std::size_t value_line = oid_line + std::string(":1.3.6.1.4.1.32473.1.2.4\n").size();
  // Takes the text up to the line's first colon: from "  512:d=5 ..." it gets "  512", which stoi
  // reads as 512 after skipping the spaces.
  const std::string offset = parsed.out.substr(value_line, parsed.out.find(':', value_line) - value_line);
  // -strparse parses the contents of the OCTET STRING at that offset as DER of their own.
  auto value = run({"openssl", "asn1parse", "-in", (dir / "full.pem").string(), "-strparse",
                    std::to_string(std::stoi(offset))});
  EXPECT_THAT(value.out,
              HasSubstr("UTF8STRING        :{\"software\":\"GRELK\",\"version\":\"0.3.0-beta.9\",\"build\":"
                        "\"release-0.3.0\",\"issued_at\":\"2030-03-17T17:46:40+00:00\",\"ca_id\":\"0a1b2c3d4e5f6071\"}"))
      << value.out << value.err;
}

TEST(FullCertificateTest, PythonCryptographyLoadsEveryExtension) {
  TempDir dir;
  write_file(dir / "full.pem", encode_certificate_pem(make_full_certificate()).value());
  const std::string script = R"(
import sys
from cryptography import x509
cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
for ext in cert.extensions:
    print(ext.oid.dotted_string, ext.critical, type(ext.value).__name__)
bc = cert.extensions.get_extension_for_class(x509.BasicConstraints).value
print('basic', bc.ca, bc.path_length)
san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
print('dns', san.get_values_for_type(x509.DNSName))
pc = cert.extensions.get_extension_for_class(x509.PolicyConstraints).value
print('policy', pc.require_explicit_policy, pc.inhibit_policy_mapping)
print('iap', cert.extensions.get_extension_for_class(x509.InhibitAnyPolicy).value.skip_certs)
print('scts', len(cert.extensions.get_extension_for_class(x509.PrecertificateSignedCertificateTimestamps).value))
)";
  // This script only needs to load the certificate, so the system python3 serves without the newer
  // verifier module.
  auto out = run({"/usr/bin/python3", "-c", script, (dir / "full.pem").string()});
  ASSERT_EQ(out.status, 0) << out.err;
  // One line per extension in certificate order, which is the order of build_extensions, with its
  // criticality and Python class; classes the library lacks come out as UnrecognizedExtension. The
  // last five lines check decoded values.
  const std::string expected[] = {
      "2.5.29.19 True BasicConstraints",
      "2.5.29.15 True KeyUsage",
      "2.5.29.37 False ExtendedKeyUsage",
      "2.5.29.14 False SubjectKeyIdentifier",
      "2.5.29.35 False AuthorityKeyIdentifier",
      "2.5.29.17 False SubjectAlternativeName",
      "2.5.29.18 False IssuerAlternativeName",
      "2.5.29.31 False CRLDistributionPoints",
      "2.5.29.46 False FreshestCRL",
      "1.3.6.1.5.5.7.1.1 False AuthorityInformationAccess",
      "1.3.6.1.5.5.7.1.11 False SubjectInformationAccess",
      "2.5.29.32 False CertificatePolicies",
      "1.3.6.1.4.1.32473.1.2.4 False UnrecognizedExtension",
      "2.5.29.56 True UnrecognizedExtension",
      "1.3.6.1.5.5.7.48.1.5 False OCSPNoCheck",
      "1.3.6.1.5.5.7.1.24 False TLSFeature",
      "2.5.29.54 True InhibitAnyPolicy",
      "2.5.29.33 True UnrecognizedExtension",
      "2.5.29.30 True NameConstraints",
      "2.5.29.36 True PolicyConstraints",
      "1.3.6.1.4.1.11129.2.4.2 False PrecertificateSignedCertificateTimestamps",
      "1.3.6.1.5.5.7.1.18 False UnrecognizedExtension",
      "1.3.6.1.5.5.7.1.3 False UnrecognizedExtension",
      "1.2.840.113549.1.9.15 False UnrecognizedExtension",
      "basic True 1",
      "dns ['full.example']",
      "policy 0 3",
      "iap 2",
      "scts 1",
  };
  std::string all;
  for (const auto& line : expected) all += line + "\n";
  // Comparing the whole output means an added, dropped or reordered extension fails the test.
  EXPECT_EQ(out.out, all);
}

}  // namespace
}  // namespace grelk::core
