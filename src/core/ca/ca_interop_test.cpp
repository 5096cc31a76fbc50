// test-labels: interop
// The CA engine against the openssl command: requests and CAs made by
// openssl meet ours, and the chains verify with -x509_strict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/ca/ceremony.h"
#include "core/encoding/pem.h"
#include "testing/ca_fixtures.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using ::testing::HasSubstr;
using ca_test::ca_builder;
using ca_test::issue_leaf;
using ca_test::load_ca;
using ca_test::sign_ca;
using grelk::testing::CommandResult;
using grelk::testing::read_file;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::test_key;
using grelk::testing::write_file;

// A P-384 root above an Ed25519 leaf, so each link in the chain uses another key kind.
constexpr AlgorithmId kRootKind = AlgorithmId::EcdsaP384;
constexpr AlgorithmId kLeafKind = AlgorithmId::Ed25519;

Validity days(std::uint32_t count) { return Validity::days_from_now(count).value(); }

// Runs openssl and fails the test when it does.
CommandResult openssl(const std::vector<std::string>& arguments) {
  // argv[0] is the command name, followed by the caller's arguments.
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandResult result = run(argv);
  // The status is checked here, so callers need not repeat the check; the printed output helps
  // find the failing command.
  EXPECT_EQ(result.status, 0) << ::testing::PrintToString(argv) << "\n" << result.out << result.err;
  return result;
}

// Decodes the first PEM block with the given label; on failure the test is marked and an empty
// byte string is returned, so the caller's next step fails visibly.
Bytes pem_file_der(const std::filesystem::path& path, std::string_view label) {
  auto der = pem::decode_first(read_file(path), label);
  EXPECT_TRUE(der) << path;
  return der.value_or(Bytes{});
}

std::string write_pem(const TempDir& dir, const std::string& name, const Certificate& certificate) {
  write_file(dir / name, encode_certificate_pem(certificate).value());
  return (dir / name).string();
}

// openssl verify -x509_strict of `leaf` up to `trusted`, through `untrusted`.
CommandResult verify(const TempDir& dir, const std::string& trusted, const std::vector<std::string>& untrusted,
                     const std::string& leaf) {
  // The untrusted certificates are joined into one bundle file, because -untrusted reads a single
  // file.
  std::string bundle;
  for (const auto& file : untrusted) bundle += read_file(file);
  write_file(dir / "untrusted.pem", bundle);
  // -x509_strict makes openssl check the certificates against the profile rules as well as the
  // signatures.
  return run({"openssl", "verify", "-x509_strict", "-CAfile", trusted, "-untrusted", (dir / "untrusted.pem").string(),
              leaf});
}

// A CA of the test key of `kind`, loaded from PKCS#8 the way the shell loads one.
CertificateAuthority load_from_key(const Certificate& certificate, SecretBytes key, AlgorithmId kind) {
  auto ca = CertificateAuthority::load(certificate.der(), std::move(key), kind);
  EXPECT_TRUE(ca) << ca.error().message();
  // The result is moved out; if loading failed, the expectation above has already recorded why.
  return std::move(ca).value();
}

TEST(CaInteropTest, OpensslRequestSignedByOurRootChainsWithPathLengths) {
  TempDir dir;
  // The subordinate key and its request come from openssl, so our signer has to accept a request
  // it did not build.
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (dir / "sub.key").string()});
  openssl({"req", "-new", "-key", (dir / "sub.key").string(), "-subj", "/C=DE/O=Sub Org/CN=Openssl Sub CA", "-out",
           (dir / "sub.csr").string()});
  const Bytes request = pem_file_der(dir / "sub.csr", "CERTIFICATE REQUEST");
  // Our side reloads the same P-256 key so the subordinate can sign below its own certificate.
  const KeyPair sub_key = KeyPair::from_pem(read_file(dir / "sub.key"), AlgorithmId::EcdsaP256).value();

  CertificateAuthority root = load_ca(sign_ca(ca_builder(kRootKind, "Grelk Interop Root"), kRootKind), kRootKind);
  const std::string root_file = write_pem(dir, "root.pem", root.certificate());

  // Path length 0 must stop a CA one level lower, while 1 must allow it; the same request is
  // signed once for each.
  for (const std::uint8_t path_length : {0, 1}) {
    SCOPED_TRACE("path length " + std::to_string(path_length));
    auto issued = root.sign_subordinate_csr(request, days(3650), path_length);
    ASSERT_TRUE(issued) << issued.error().message();
    EXPECT_EQ(issued->subject_cn, "Openssl Sub CA");
    const std::string sub_file = write_pem(dir, "sub.pem", issued->certificate);
    CertificateAuthority sub =
        load_from_key(issued->certificate, sub_key.private_key_der().value(), AlgorithmId::EcdsaP256);

    const std::string leaf_file = write_pem(dir, "leaf.pem", issue_leaf(sub, kLeafKind, "leaf.example"));
    auto direct = verify(dir, root_file, {sub_file}, leaf_file);
    EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
    // openssl prints the file name followed by ": OK" on success; the exact output is compared.
    EXPECT_EQ(direct.out, leaf_file + ": OK\n");

    // One CA more below the subordinate: allowed by path length 1 only.
    auto deeper = sub.sign_subordinate_csr(ca_test::make_request(AlgorithmId::Rsa2048, ca_test::subject_der("Deeper CA")),
                                           days(365), 0);
    ASSERT_TRUE(deeper) << deeper.error().message();
    const std::string deeper_file = write_pem(dir, "deeper.pem", deeper->certificate);
    CertificateAuthority deeper_ca = load_from_key(deeper->certificate, test_key(AlgorithmId::Rsa2048).private_key_der().value(),
                                                   AlgorithmId::Rsa2048);
    const std::string deep_leaf = write_pem(dir, "deep-leaf.pem", issue_leaf(deeper_ca, kLeafKind, "deep.example"));
    auto through = verify(dir, root_file, {sub_file, deeper_file}, deep_leaf);
    // The subordinate's own path length decides whether openssl accepts a CA below it.
    if (path_length == 1) {
      EXPECT_EQ(through.status, 0) << through.out << through.err;
    } else {
      EXPECT_NE(through.status, 0);
      EXPECT_THAT(through.out + through.err, HasSubstr("path length constraint exceeded"));
    }
  }
}

TEST(CaInteropTest, ForeignCaIsReachedThroughItsCrossCertificate) {
  TempDir dir;
  const std::string foreign_file = (dir / "foreign.pem").string();
  const std::string foreign_key = (dir / "foreign.key").string();
  // CN first, and openssl's own (SHA-1) subject key identifier.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", foreign_key,
           "-subj", "/CN=Foreign Root/O=Foreign Org/C=FR", "-days", "30", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
           foreign_file});
  // The leaf's authorityKeyIdentifier is the foreign root's key id, which the cross-certificate
  // must carry unchanged as its subject key identifier.
  write_file(dir / "leaf.ext",
             "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
             "keyUsage=critical,digitalSignature\nsubjectAltName=DNS:foreign-leaf.example\n");
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           (dir / "leaf.key").string(), "-subj", "/CN=foreign-leaf.example", "-out", (dir / "leaf.csr").string()});
  const std::string leaf_file = (dir / "leaf.pem").string();
  openssl({"x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA", foreign_file, "-CAkey", foreign_key,
           "-set_serial", "4660", "-days", "10", "-extfile", (dir / "leaf.ext").string(), "-out", leaf_file});

  const Certificate foreign = Certificate::from_der(pem_file_der(foreign_file, "CERTIFICATE")).value();
  CertificateAuthority root = load_ca(sign_ca(ca_builder(kRootKind, "Grelk Interop Root"), kRootKind), kRootKind);
  const std::string root_file = write_pem(dir, "root.pem", root.certificate());

  // Without the cross-certificate the foreign leaf is a stranger to our root.
  auto alone = run({"openssl", "verify", "-x509_strict", "-CAfile", root_file, leaf_file});
  EXPECT_NE(alone.status, 0);

  auto crossed = root.cross_certify(foreign.der(), days(1825), 2);
  ASSERT_TRUE(crossed) << crossed.error().message();
  EXPECT_EQ(crossed->issued.subject_cn, "Foreign Root");
  // The cross-certificate's subject must match the foreign subject byte for byte, or openssl could
  // not link the leaf's issuer to it.
  EXPECT_EQ(Bytes(crossed->issued.certificate.subject_der().begin(), crossed->issued.certificate.subject_der().end()),
            Bytes(foreign.subject_der().begin(), foreign.subject_der().end()));
  const std::string cross_file = write_pem(dir, "cross.pem", crossed->issued.certificate);
  auto through = verify(dir, root_file, {cross_file}, leaf_file);
  EXPECT_EQ(through.status, 0) << through.out << through.err;
  EXPECT_EQ(through.out, leaf_file + ": OK\n");
  // The cross-certificate must also verify on its own against our root, so the certificate is
  // valid apart from the chain.
  auto cross_itself = run({"openssl", "verify", "-x509_strict", "-CAfile", root_file, cross_file});
  EXPECT_EQ(cross_itself.status, 0) << cross_itself.out << cross_itself.err;
}

// A request signed by each key kind carries the signature AlgorithmIdentifier
// that openssl verifies and strict verifiers expect.
TEST(RequestInteropTest, EveryKindSignsARequestOpensslVerifies) {
  for (const AlgorithmId kind : grelk::testing::kAllKeyKinds) {
    const Bytes request = ca_test::make_request(kind, ca_test::subject_der("Request " + std::string(debug_name(kind))));
    // openssl checks the request's own signature from DER given on standard input.
    auto verified = grelk::testing::run_openssl({"req", "-inform", "DER", "-verify", "-noout"}, request);
    EXPECT_EQ(verified.status, 0) << debug_name(kind) << verified.err;
    const auto expected = grelk::testing::signature_algorithm_of(kind);
    // Each signature AlgorithmIdentifier in the request must carry exactly the parameters expected
    // for its kind, and at least one must be present.
    const auto parameters = grelk::testing::algorithm_parameters(request, expected.name);
    EXPECT_FALSE(parameters.empty()) << debug_name(kind);
    for (const auto& found : parameters) EXPECT_EQ(found, expected.parameters) << debug_name(kind);
  }
}

class SubordinateStepsTest : public ::testing::TestWithParam<AlgorithmId> {};

TEST_P(SubordinateStepsTest, OpensslParentSignsOurRequestAndWeIssueBelowIt) {
  const AlgorithmId kind = GetParam();
  TempDir dir;
  // The ceremony generates the subordinate key and a request over it, and holds the key until a
  // signed certificate is imported.
  auto pending = CaCeremony::generate_subordinate_csr(
      CaSettings{NameBuilder("Grelk Issuing CA").organization("Grelk Test").country("DE").build(),
                 CaKind::Intermediate, kind});
  ASSERT_TRUE(pending) << pending.error().message();
  write_file(dir / "sub.csr", pending->csr_pem);
  auto verified = openssl({"req", "-verify", "-noout", "-in", (dir / "sub.csr").string()});
  EXPECT_THAT(verified.out + verified.err, HasSubstr("verify OK"));
  // The expected parameters must appear among the AlgorithmIdentifiers found in the request.
  const auto expected = grelk::testing::signature_algorithm_of(kind);
  EXPECT_THAT(grelk::testing::algorithm_parameters(pending->csr_der, expected.name),
              ::testing::Contains(expected.parameters));

  const std::string parent_file = (dir / "parent.pem").string();
  const std::string parent_key = (dir / "parent.key").string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", parent_key,
           "-subj", "/CN=Openssl Parent/O=Elsewhere", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", parent_file});
  // The parent's extension text makes the imported certificate a CA with path length 0, enough for
  // one leaf below it.
  write_file(dir / "sub.ext",
             "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
  const std::string sub_file = (dir / "sub.pem").string();
  openssl({"x509", "-req", "-in", (dir / "sub.csr").string(), "-CA", parent_file, "-CAkey", parent_key,
           "-set_serial", "4661", "-days", "20", "-extfile", (dir / "sub.ext").string(), "-out", sub_file});

  // A certificate for another key is refused.
  SubordinateCsr other_copy;
  other_copy.private_key_der = pending->private_key_der.clone();
  other_copy.algorithm = kind;
  auto refused = CaCeremony::import_signed_certificate(std::move(other_copy), pem_file_der(parent_file, "CERTIFICATE"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Certificate public key does not match subordinate key pair");

  // Importing consumes the pending request; the certificate's key matches its key, so a CA is
  // formed that can issue.
  auto initialized = CaCeremony::import_signed_certificate(std::move(*pending), pem_file_der(sub_file, "CERTIFICATE"));
  ASSERT_TRUE(initialized) << initialized.error().message();
  const std::string leaf_file = write_pem(dir, "leaf.pem", issue_leaf(initialized->ca, kLeafKind, "leaf.example"));
  auto chain = verify(dir, parent_file, {sub_file}, leaf_file);
  EXPECT_EQ(chain.status, 0) << chain.out << chain.err;
  EXPECT_EQ(chain.out, leaf_file + ": OK\n");
}

// debug_name gives readable suite names for each key kind.
INSTANTIATE_TEST_SUITE_P(Kinds, SubordinateStepsTest,
                         ::testing::Values(AlgorithmId::Ed25519, AlgorithmId::EcdsaP384, AlgorithmId::Rsa2048,
                                           AlgorithmId::Rsa3072Pss),
                         [](const auto& info) { return std::string(debug_name(info.param)); });

}  // namespace
}  // namespace grelk::core
