// test-labels: e2e interop
// Subordinate CAs and cross-certificates on the built binary, checked by
// tools nobody here wrote: requests made by `openssl req` signed by our CA,
// our request signed by a root made with OpenSSL and imported, a TLS
// handshake through the imported CA's chain, and a foreign root bridged
// under ours. Chains are verified by `openssl verify` and GnuTLS's certtool.

#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/state/shell_state.h"
#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

// The CA extensions an outside CA puts into the certificates it signs.
constexpr const char* kCaExtensions =
    "basicConstraints=critical,CA:TRUE\n"
    "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
    "subjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n";
constexpr const char* kLeafExtensions =
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:leaf.example\n"
    "subjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n";

class Subordinate : public ::testing::Test {
 protected:
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // One shell line with -c; it must succeed.
  std::string grelk(const std::string& line) {
    auto result = run_grelk({"-s", state_dir().string(), "-c", line});
    EXPECT_EQ(result.status, 0) << line << "\n" << result.out << result.err;
    EXPECT_EQ(result.err, "") << line;
    return without_log_lines(result.out);
  }
  // The value after "label" in the output.
  static std::string value_of(const std::string& out, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(out, match, std::regex(label + " +(\\S+)"))) {
      ADD_FAILURE() << "no " << label << " in\n" << out;
      return {};
    }
    return match[1];
  }
  // A root CA of the state made by `ca init`; the path of its certificate.
  std::string our_root() {
    const std::string id = value_of(grelk("ca init -q --cn 'Our Root' --org 'Our Org'"), "CA ID:");
    return (state_dir() / id / "ca.crt").string();
  }

  void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing::run(argv);
    ASSERT_EQ(result.status, 0) << ::testing::PrintToString(args) << "\n" << result.out << result.err;
  }
  // A self-signed root made by OpenSSL: name.pem and name.key.
  void openssl_root(const std::string& name, const std::string& subject, const std::string& key_options) {
    std::vector<std::string> args = {"req", "-x509", "-nodes", "-days", "3650", "-subj", subject, "-keyout",
                                     path(name + ".key"), "-out", path(name + ".pem"),
                                     "-addext", "basicConstraints=critical,CA:TRUE",
                                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    std::istringstream words(key_options);
    for (std::string word; words >> word;) args.push_back(word);
    openssl(args);
  }
  // A request by OpenSSL for a new key: name.csr and name.key.
  void openssl_request(const std::string& name, const std::string& subject, const std::string& key_options) {
    std::vector<std::string> args = {"req", "-new", "-nodes", "-subj", subject, "-keyout", path(name + ".key"),
                                     "-out", path(name + ".csr")};
    std::istringstream words(key_options);
    for (std::string word; words >> word;) args.push_back(word);
    openssl(args);
  }
  // Signs name.csr with the CA's certificate and key into name.pem.
  void openssl_sign(const std::string& name, const std::string& ca_certificate, const std::string& ca_key,
                    const char* extensions) {
    testing::write_file(dir_.path() / (name + ".ext"), extensions);
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", ca_certificate, "-CAkey", ca_key, "-set_serial",
             "0x" + std::to_string(++serial_), "-days", "365", "-extfile", path(name + ".ext"), "-out",
             path(name + ".pem")});
  }

  // certtool on the chain made of the files, leaf first, root last.
  testing::CommandResult certtool_chain(const std::vector<std::string>& files) {
    std::string chain;
    for (const std::string& file : files) chain += testing::read_file(file);
    testing::write_file(dir_.path() / "certtool-chain.pem", chain);
    return testing::run({"certtool", "--verify-chain", "--infile", path("certtool-chain.pem")});
  }

  // Runs a python3-cryptography script in the scratch directory.
  void python(const std::string& script) {
    auto ran = testing::run({"/usr/bin/python3", "-c", "import os, sys\nos.chdir(sys.argv[1])\n" + script,
                             dir_.path().string()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  }

  testing::CommandResult verify(const std::string& trusted, const std::string& untrusted, const std::string& leaf) {
    std::vector<std::string> argv = {"openssl", "verify", "-x509_strict", "-CAfile", trusted};
    if (!untrusted.empty()) argv.insert(argv.end(), {"-untrusted", untrusted});
    argv.push_back(leaf);
    return testing::run(argv);
  }

  // Every path below the state directory.
  std::set<std::string> state_entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state_dir())) {
      names.insert(entry.path().string());
    }
    return names;
  }

  // A leaf that OpenSSL signs with the CA certificate name.pem and its key:
  // it does not verify under `root` through `chain` (name.pem first), the
  // path length constraint exceeded.
  void expect_path_too_long_below(const std::string& name, const std::vector<std::string>& chain,
                                  const std::string& root) {
    openssl_request("under-" + name, "/CN=under.example", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
    openssl_sign("under-" + name, path(name + ".pem"), path(name + ".key"), kLeafExtensions);
    std::string untrusted;
    for (const std::string& file : chain) untrusted += testing::read_file(file);
    testing::write_file(dir_.path() / (name + "-chain.pem"), untrusted);
    auto dead = verify(root, path(name + "-chain.pem"), path("under-" + name + ".pem"));
    EXPECT_NE(dead.status, 0);
    EXPECT_NE((dead.out + dead.err).find("path length constraint exceeded"), std::string::npos)
        << dead.out << dead.err;
  }

  TempDir dir_;
  int serial_ = 0x10;
};

TEST_F(Subordinate, OpensslRequestsSignedBySignCsrChainUnderTheRoot) {
  const std::string root = our_root();
  for (const auto& [name, key_options] : {std::pair<std::string, std::string>{"p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256"},
                                          std::pair<std::string, std::string>{"rsa", "-newkey rsa:2048"}}) {
    SCOPED_TRACE(name);
    openssl_request(name, "/CN=Sub " + name + "/O=Sub Org", key_options);
    auto out = grelk("ca sign-csr root " + path(name + ".csr") + " -o " + path(name + "-sub.pem"));
    EXPECT_EQ(value_of(out, "Path Length:"), "0");
    auto verified = verify(root, "", path(name + "-sub.pem"));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // A leaf that the sub-CA signs with OpenSSL verifies through it.
    openssl_request(name + "-leaf", "/CN=leaf.example", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
    openssl_sign(name + "-leaf", path(name + "-sub.pem"), path(name + ".key"), kLeafExtensions);
    auto chained = verify(root, path(name + "-sub.pem"), path(name + "-leaf.pem"));
    EXPECT_EQ(chained.status, 0) << chained.out << chained.err;
  }

  // Failures end the single command with status 1 and leave no file.
  for (const std::string& line : {"ca sign-csr root " + path("p256.csr") + " --days 4294967296 -o " + path("no.pem"),
                                 std::string("ca import-signed"), "ca sign-csr nope " + path("p256.csr")}) {
    auto failed = run_grelk({"-s", state_dir().string(), "-c", line});
    EXPECT_EQ(failed.status, 1) << line;
    EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path("no.pem")));
}

// RSA requests carry the NULL parameters of their signature algorithm (RFC
// 4055 section 5), which strict verifiers insist on.
TEST_F(Subordinate, RsaRequestCarriesNullSignatureParameters) {
  grelk("ca generate-csr --cn 'RSA Issuing' --algo rsa2048 -o " + path("rsa.csr"));
  openssl({"req", "-verify", "-noout", "-in", path("rsa.csr")});
  const std::string request = testing::read_file(path("rsa.csr"));
  EXPECT_EQ(testing::algorithm_parameters(as_bytes(request), "sha256WithRSAEncryption"),
            std::vector<std::string>{"NULL"});
}

TEST_F(Subordinate, RequestSignedOutsideIsImportedIssuesAndServesTls) {
  auto generated = grelk("ca generate-csr --cn 'Imported Issuing' --org 'Sub Org' --algo p384 -o " + path("sub.csr"));
  EXPECT_EQ(value_of(generated, "Key file:"), path("sub.key"));
  openssl({"req", "-verify", "-noout", "-in", path("sub.csr")});

  openssl_root("outside", "/CN=Outside Root/O=Elsewhere", "-newkey rsa:2048");
  openssl_sign("sub", path("outside.pem"), path("outside.key"), kCaExtensions);
  const std::string id = value_of(grelk("ca import-signed --csr-key " + path("sub.key") + " --cert " + path("sub.pem")),
                                  "CA ID:");
  ASSERT_TRUE(id.starts_with("imported-")) << id;

  // Within the sub-CA's year: a leaf ending after it would be issued with a warning.
  grelk("cert issue -q --ca " + id + " --cn host.example --profile tls-server --days 30");
  const std::string leaf = (state_dir() / "certs" / "001" / "cert.crt").string();
  const std::string leaf_key = (state_dir() / "certs" / "001" / "cert.key").string();
  auto verified = verify(path("outside.pem"), path("sub.pem"), leaf);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  testing::write_file(dir_.path() / "chain.pem", testing::read_file(leaf) + testing::read_file(path("sub.pem")) +
                                                     testing::read_file(path("outside.pem")));
  auto certtool = testing::run({"certtool", "--verify-chain", "--infile", path("chain.pem")});
  EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;

  // A handshake on loopback: s_server presents the leaf with the imported
  // CA, s_client trusts only the outside root. The server picks a free port
  // and names it on its first line; the client starts once it is read.
  const std::string script =
      "cd " + shell_quote(dir_.path().string()) + " && mkfifo server.out || exit 90\n"
      "timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www -cert " + shell_quote(leaf) + " -key " +
      shell_quote(leaf_key) + " -cert_chain sub.pem >server.out 2>&1 & server=$!\n"
      "exec 3<server.out\n"
      "port=\n"
      "while read -r line <&3; do case $line in ACCEPT*) port=${line##*:}; break;; esac; done\n"
      "[ -n \"$port\" ] || exit 91\n"
      "cat <&3 >/dev/null & drain=$!\n"
      "echo | timeout 30 openssl s_client -connect 127.0.0.1:$port -servername host.example "
      "-verify_hostname host.example -verify_return_error -CAfile outside.pem 2>&1; status=$?\n"
      "kill $server 2>/dev/null; wait $server $drain 2>/dev/null; exit $status\n";
  auto handshake = testing::run_shell(script);
  EXPECT_EQ(handshake.status, 0) << handshake.out << handshake.err;
  EXPECT_NE(handshake.out.find("Verify return code: 0 (ok)"), std::string::npos) << handshake.out;
  EXPECT_NE(handshake.out.find("Verification: OK"), std::string::npos) << handshake.out;

  // The imported CA signs a subordinate request too: it verifies up to the outside root.
  openssl_request("below", "/CN=Below Imported", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  // Within the imported CA's year again, for the same reason as the leaf.
  grelk("ca sign-csr " + id + " " + path("below.csr") + " --days 30 -o " + path("below.pem"));
  auto below = verify(path("outside.pem"), path("sub.pem"), path("below.pem"));
  EXPECT_EQ(below.status, 0) << below.out << below.err;
}

TEST_F(Subordinate, CrossCertificateBridgesAnotherRoot) {
  const std::string root = our_root();
  openssl_root("other", "/CN=Other Root/O=Other Org/C=DE", "-newkey ec -pkeyopt ec_paramgen_curve:P-384");
  openssl_request("other-leaf", "/CN=leaf.example", "-newkey rsa:2048");
  openssl_sign("other-leaf", path("other.pem"), path("other.key"), kLeafExtensions);

  auto out = grelk("ca cross-certify root " + path("other.pem") + " -o " + path("cross.pem"));
  EXPECT_EQ(value_of(out, "Path Length:"), "2");
  auto crossed = verify(root, "", path("cross.pem"));
  EXPECT_EQ(crossed.status, 0) << crossed.out << crossed.err;
  // Trusting only our root, the other root's leaf verifies through the bridge.
  auto bridged = verify(root, path("cross.pem"), path("other-leaf.pem"));
  EXPECT_EQ(bridged.status, 0) << bridged.out << bridged.err;
  EXPECT_NE(verify(root, "", path("other-leaf.pem")).status, 0);
  testing::write_file(dir_.path() / "bridge.pem", testing::read_file(path("other-leaf.pem")) +
                                                      testing::read_file(path("cross.pem")));
  auto certtool = testing::run({"certtool", "--verify", "--load-ca-certificate", root, "--infile", path("bridge.pem")});
  EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;
}

// Only a certificate whose key may sign certificates already is
// cross-certified (RFC 5280 4.2.1.9 and 4.2.1.3): anything else is refused
// in one line naming the file and the reason, with nothing written and
// state.json as it was; a version 1 root is taken with a warning, and what
// a foreign CA limits that the cross-certificate does not is told. The
// foreign certificates are made by OpenSSL and by python3-cryptography;
// what is signed is verified under our root by OpenSSL.
TEST_F(Subordinate, CrossCertifyTakesOnlyCertificatesThatMayBeACa) {
  const std::string root_id = value_of(grelk("ca init -q --cn 'Bridge Root' --org 'Our Org'"), "CA ID:");
  const std::string root = (state_dir() / root_id / "ca.crt").string();
  // CA:TRUE: a root made by OpenSSL.
  openssl_root("ca-true", "/CN=Foreign CA", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  // CA:FALSE: a server's certificate from that root.
  openssl_request("ca-false", "/CN=server.example", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl_sign("ca-false", path("ca-true.pem"), path("ca-true.key"), kLeafExtensions);
  // A server's certificate without basicConstraints, from that root.
  openssl_request("server", "/CN=server.example", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl_sign("server", path("ca-true.pem"), path("ca-true.key"),
               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:server.example\n");
  // A CA whose keyUsage does not allow signing certificates.
  openssl_request("no-key-cert-sign", "/CN=CRL Signer", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl_sign("no-key-cert-sign", path("ca-true.pem"), path("ca-true.key"),
               "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,cRLSign\n");
  // Version 1, without extensions: a root signed with its own key, and a
  // certificate signed by that root (what `openssl x509 -req` makes).
  openssl_request("version-1", "/CN=Version 1 Root", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl({"x509", "-req", "-in", path("version-1.csr"), "-key", path("version-1.key"), "-days", "365", "-out",
           path("version-1.pem")});
  openssl_request("version-1-issued", "/CN=server.example", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl({"x509", "-req", "-in", path("version-1-issued.csr"), "-CA", path("ca-true.pem"), "-CAkey",
           path("ca-true.key"), "-set_serial", "0x77", "-days", "365", "-out", path("version-1-issued.pem")});
  for (const char* name : {"version-1", "version-1-issued"}) {
    auto text = testing::run({"openssl", "x509", "-noout", "-text", "-in", path(std::string(name) + ".pem")});
    ASSERT_NE(text.out.find("Version: 1 (0x0)"), std::string::npos) << text.out;
  }
  python(R"(
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
import datetime
now = datetime.datetime.now(datetime.timezone.utc)
def self_signed(name, common_name, extensions):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=365)))
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    certificate = builder.sign(key, hashes.SHA256())
    open(name + ".pem", "wb").write(certificate.public_bytes(serialization.Encoding.PEM))
def usage(key_cert_sign):
    return x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
        data_encipherment=False, key_agreement=False, key_cert_sign=key_cert_sign, crl_sign=key_cert_sign,
        encipher_only=False, decipher_only=False)
self_signed("python-server", "server.example", [(usage(False), True),
    (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
    (x509.SubjectAlternativeName([x509.DNSName("server.example")]), False)])
self_signed("pathlen-0", "Issuing Partner", [(x509.BasicConstraints(ca=True, path_length=0), True),
    (usage(True), True)])
self_signed("name-constrained", "Partner Root", [(x509.BasicConstraints(ca=True, path_length=None), True),
    (usage(True), True),
    (x509.NameConstraints(permitted_subtrees=[x509.DNSName("partner.example")], excluded_subtrees=None), True)])
)");

  auto refused = [this](const std::string& name, const std::string& reason) {
    return "Error: Invalid argument: Failed to cross-certify: the certificate in " + path(name + ".pem") + " " +
           reason + "\n";
  };
  const std::string no_constraints =
      "is a version 3 certificate without basicConstraints, which may not sign certificates";
  struct Case {
    std::string name;
    std::string err;  // standard error
    bool issued;
  };
  const Case cases[] = {
      {"ca-true", "", true},
      {"ca-false", refused("ca-false", "is not a CA certificate (basicConstraints cA is false)"), false},
      {"server", refused("server", no_constraints), false},
      {"python-server", refused("python-server", no_constraints), false},
      {"no-key-cert-sign",
       refused("no-key-cert-sign", "has a keyUsage that does not allow signing certificates (no keyCertSign)"), false},
      {"version-1",
       "Warning: the certificate in " + path("version-1.pem") +
           " is a version 1 root without basicConstraints; it is cross-certified as a CA\n",
       true},
      {"version-1-issued",
       refused("version-1-issued",
               "is a version 1 certificate that is not self-signed, which may not sign certificates"),
       false},
      {"pathlen-0",
       "Warning: the cross-certificate allows path length 2, the certificate in " + path("pathlen-0.pem") +
           " allows 0\n",
       true},
      {"name-constrained",
       "Warning: the certificate in " + path("name-constrained.pem") +
           " carries nameConstraints that the cross-certificate does not\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state_before = testing::read_file(state_dir() / "state.json");
    const std::string output = path("cross-" + c.name + ".pem");
    auto crossed = run_grelk({"-s", state_dir().string(), "-c",
                              "ca cross-certify " + root_id + " " + path(c.name + ".pem") + " -o " + output});
    EXPECT_EQ(crossed.status, c.issued ? 0 : 1);
    EXPECT_EQ(crossed.err, c.err);
    EXPECT_EQ(std::filesystem::exists(output), c.issued);
    if (!c.issued) {
      // The issue counter is not raised for a refusal.
      EXPECT_EQ(testing::read_file(state_dir() / "state.json"), state_before);
      continue;
    }
    // Our defaults, whatever the foreign certificate allows itself.
    EXPECT_EQ(value_of(without_log_lines(crossed.out), "Path Length:"), "2");
    auto verified = verify(root, "", output);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    auto certtool = certtool_chain({output, root});
    EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;
  }
}

// A CA signs a CA certificate only where every pathLenConstraint above it
// leaves room for one more CA: what it signs verifies down to a leaf, what
// it refuses writes nothing, and a path length beyond the room is signed as
// asked with a warning. OpenSSL, signing below the refused CA anyway, shows
// the hierarchy it would have made dead.
TEST_F(Subordinate, CaCertificatesOnlyWhereTheChainLeavesRoom) {
  const std::string root_id = value_of(grelk("ca init -q --cn 'Path Root' --org 'Our Org'"), "CA ID:");
  const std::string root = (state_dir() / root_id / "ca.crt").string();
  // A quick intermediate: pathLenConstraint 0.
  const std::string issuing_id =
      value_of(grelk("ca init -q --type intermediate --cn 'Quick Issuing' --parent " + root_id), "CA ID:");

  openssl_request("sub", "/CN=Sub Of Issuing", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl_root("foreign", "/CN=Foreign Root", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  // Our request, signed as a CA by OpenSSL with Issuing's key, to import.
  const std::string issuing = (state_dir() / issuing_id / "ca.crt").string();
  grelk("ca generate-csr --cn 'Imported Below Issuing' -o " + path("imported.csr"));
  openssl_sign("imported", issuing, (state_dir() / issuing_id / "ca.key").string(), kCaExtensions);
  const std::set<std::string> entries_before = state_entries();
  const std::string state_before = testing::read_file(state_dir() / "state.json");
  const std::string refused =
      "Error: Invalid argument: CA '" + issuing_id + "' may not sign a CA certificate: its pathLenConstraint is 0\n";
  for (const std::string& line :
       {"ca sign-csr " + issuing_id + " " + path("sub.csr") + " -o " + path("refused-sub.pem"),
        "ca cross-certify " + issuing_id + " " + path("foreign.pem") + " -o " + path("refused-cross.pem"),
        "ca init -q --type intermediate --cn Below --parent " + issuing_id,
        "ca import-signed --csr-key " + path("imported.key") + " --cert " + path("imported.pem")}) {
    auto result = run_grelk({"-s", state_dir().string(), "-c", line});
    EXPECT_EQ(result.status, 1) << line;
    EXPECT_EQ(result.err, refused) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(path("refused-sub.pem")));
  EXPECT_FALSE(std::filesystem::exists(path("refused-cross.pem")));
  // No CA added, no counter raised, no file made.
  EXPECT_EQ(testing::read_file(state_dir() / "state.json"), state_before);
  EXPECT_EQ(state_entries(), entries_before);
  // What the import would have made a CA of this shell signs nothing that verifies.
  expect_path_too_long_below("imported", {path("imported.pem"), issuing}, root);
  EXPECT_NE(certtool_chain({path("under-imported.pem"), path("imported.pem"), issuing, root}).status, 0);

  // Root (no constraint) > Sub (1) > Issuing (3 asked, 0 applies) > leaf.
  grelk("ca generate-csr --cn 'Sub CA' -o " + path("sub-ca.csr"));
  grelk("ca sign-csr " + root_id + " " + path("sub-ca.csr") + " --path-length 1 -o " + path("sub-ca.pem"));
  const std::string sub_id =
      value_of(grelk("ca import-signed --csr-key " + path("sub-ca.key") + " --cert " + path("sub-ca.pem")), "CA ID:");
  grelk("ca generate-csr --cn 'Issuing CA' -o " + path("issuing.csr"));
  auto asked = run_grelk({"-s", state_dir().string(), "-c",
                          "ca sign-csr " + sub_id + " " + path("issuing.csr") + " --path-length 3 --days 3000 -o " +
                              path("issuing.pem")});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.err, "Warning: path length 3 exceeds what " + sub_id + " allows (0); verifiers apply 0 below the certified CA\n");
  EXPECT_EQ(value_of(without_log_lines(asked.out), "Path Length:"), "3");
  const std::string signing_id = value_of(
      grelk("ca import-signed --csr-key " + path("issuing.key") + " --cert " + path("issuing.pem")), "CA ID:");
  grelk("cert issue -q --ca " + signing_id + " --cn leaf.example --profile tls-server");
  const std::string leaf = (state_dir() / "certs" / "001" / "cert.crt").string();
  testing::write_file(dir_.path() / "between.pem",
                      testing::read_file(path("issuing.pem")) + testing::read_file(path("sub-ca.pem")));
  auto verified = verify(root, path("between.pem"), leaf);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  testing::write_file(dir_.path() / "chain.pem", testing::read_file(leaf) + testing::read_file(path("between.pem")) +
                                                     testing::read_file(root));
  auto certtool = testing::run({"certtool", "--verify-chain", "--infile", path("chain.pem")});
  EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;

  // Below Issuing the room is Sub's: refused, naming Sub's constraint.
  openssl_request("below", "/CN=Below Issuing", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  auto below = run_grelk({"-s", state_dir().string(), "-c",
                          "ca sign-csr " + signing_id + " " + path("below.csr") + " -o " + path("below.pem")});
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.err, "Error: Invalid argument: CA '" + signing_id +
                           "' may not sign a CA certificate: the pathLenConstraint 1 of CA '" + sub_id +
                           "' allows no further CA below '" + signing_id + "'\n");
  EXPECT_FALSE(std::filesystem::exists(path("below.pem")));
  // Signed all the same by OpenSSL, nothing below it verifies.
  openssl_sign("below", path("issuing.pem"), path("issuing.key"), kCaExtensions);
  openssl_request("deep", "/CN=deep.example", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  openssl_sign("deep", path("below.pem"), path("below.key"), kLeafExtensions);
  testing::write_file(dir_.path() / "deeper.pem",
                      testing::read_file(path("below.pem")) + testing::read_file(path("between.pem")));
  auto dead = verify(root, path("deeper.pem"), path("deep.pem"));
  EXPECT_NE(dead.status, 0);
  EXPECT_NE((dead.out + dead.err).find("path length constraint exceeded"), std::string::npos) << dead.out << dead.err;
}

// One key is one CA, and an issuer is found by its name as verifiers
// compare names: the same certificate again, a renewal of a CA of the
// state with its own key, and a CA certificate whose issuer name re-encodes
// (UTF8String, other case and spacing) the name of a CA with no room below
// it are refused with nothing written. A state already holding two CAs of
// one key still works.
TEST_F(Subordinate, ImportRefusesAHeldKeyAndFindsIssuersAsVerifiersDo) {
  const std::string root_id = value_of(grelk("ca init -q --cn 'Import Root' --org 'Our Org'"), "CA ID:");
  const std::string root = (state_dir() / root_id / "ca.crt").string();
  // A quick intermediate: pathLenConstraint 0.
  const std::string issuing_id =
      value_of(grelk("ca init -q --type intermediate --cn 'Quick Issuing' --parent " + root_id), "CA ID:");
  const std::string issuing = (state_dir() / issuing_id / "ca.crt").string();
  const std::string issuing_key = (state_dir() / issuing_id / "ca.key").string();

  grelk("ca generate-csr --cn 'Imported Sub' -o " + path("sub.csr"));
  grelk("ca sign-csr " + root_id + " " + path("sub.csr") + " --days 300 -o " + path("sub.pem"));
  const std::string sub_id =
      value_of(grelk("ca import-signed --csr-key " + path("sub.key") + " --cert " + path("sub.pem")), "CA ID:");
  // Issuing renewed with its key: a request from its ca.key, signed by the root.
  openssl({"req", "-new", "-key", issuing_key, "-subj", "/CN=Quick Issuing", "-out", path("renewed.csr")});
  grelk("ca sign-csr " + root_id + " " + path("renewed.csr") + " --days 300 -o " + path("renewed.pem"));
  // CA certificates signed with Issuing's key by python3-cryptography, the
  // issuer name written back as `reencode` says.
  auto python_signed = [&](const std::string& name, const std::string& reencode) {
    grelk("ca generate-csr --cn 'Below Issuing " + name + "' -o " + path(name + ".csr"));
    const char* script = R"(
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID
request = x509.load_pem_x509_csr(open(sys.argv[1], 'rb').read())
issuer = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
key = serialization.load_pem_private_key(open(sys.argv[3], 'rb').read(), None)
def reencoded(a):
    if a.oid == NameOID.COUNTRY_NAME:
        return a
    value = a.value.upper().replace(' ', '   ') if sys.argv[5] == 'case' else a.value
    return x509.NameAttribute(a.oid, value, _type=_ASN1Type.UTF8String)
name = x509.Name([x509.RelativeDistinguishedName([reencoded(a) for a in rdn]) for rdn in issuer.subject.rdns])
assert name.public_bytes() != issuer.subject.public_bytes()
now = datetime.datetime.now(datetime.timezone.utc)
certificate = (x509.CertificateBuilder().subject_name(request.subject).issuer_name(name)
    .public_key(request.public_key()).serial_number(x509.random_serial_number())
    .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=30))
    .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
    .add_extension(x509.SubjectKeyIdentifier.from_public_key(request.public_key()), critical=False)
    .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
        issuer.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value), critical=False)
    .sign(key, hashes.SHA256()))
open(sys.argv[4], 'wb').write(certificate.public_bytes(serialization.Encoding.PEM))
)";
    auto made = testing::run({"/usr/bin/python3", "-c", script, path(name + ".csr"), issuing, issuing_key,
                              path(name + ".pem"), reencode});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  };
  python_signed("utf8", "type");
  python_signed("case", "case");

  const std::set<std::string> entries_before = state_entries();
  const std::string state_before = testing::read_file(state_dir() / "state.json");
  auto held = [](const std::string& id) {
    return "Error: Invalid argument: Failed to import signed certificate: the state already holds this key as CA '" +
           id + "'; a CA renewed with its key is not imported again (make a new key with `ca generate-csr`)\n";
  };
  const std::string no_room =
      "Error: Invalid argument: CA '" + issuing_id + "' may not sign a CA certificate: its pathLenConstraint is 0\n";
  const struct {
    std::string name;
    std::string key;
    std::string certificate;
    std::string err;
  } cases[] = {
      {"the same certificate again", path("sub.key"), path("sub.pem"), held(sub_id)},
      {"a renewal with the same key", issuing_key, path("renewed.pem"), held(issuing_id)},
      {"an issuer name in UTF8String", path("utf8.key"), path("utf8.pem"), no_room},
      {"an issuer name in other case and spacing", path("case.key"), path("case.pem"), no_room},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_grelk(
        {"-s", state_dir().string(), "-c", "ca import-signed --csr-key " + c.key + " --cert " + c.certificate});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(without_log_lines(result.out), "");
  }
  EXPECT_EQ(testing::read_file(state_dir() / "state.json"), state_before);
  EXPECT_EQ(state_entries(), entries_before);

  // OpenSSL finds Issuing as the issuer of the re-encoded name, and refuses what is below it.
  expect_path_too_long_below("utf8", {path("utf8.pem"), issuing}, root);

  // Twins recorded before this rule load, list, issue and sign their CRLs.
  {
    auto state = shell::ShellState::load(state_dir());
    ASSERT_TRUE(state) << state.error().message();
    shell::StoredCa twin = state->cas().at(sub_id).clone();
    twin.id = "twin";
    ASSERT_TRUE(state->add_ca(std::move(twin)));
  }
  grelk("ca list");
  for (const std::string& id : {sub_id, std::string("twin")}) {
    grelk("cert issue -q --ca " + id + " --cn " + id + ".example --profile tls-server --days 30");
    grelk("crl generate " + id);
  }
}

// A self-issued CA certificate (its subject is its issuer's: a key
// rollover) takes no room, whether it is the one being signed or one on
// the way up: Root > Rollover (1) > Rollover again (1) > Issuing (0) >
// Issuing again (0), each Issuing with a leaf below it. OpenSSL verifies
// both leaves. Issuing again, which only its exemption lets below Issuing,
// is signed and imported with a warning: GnuTLS's certtool counts
// self-issued CA certificates against the constraints above them, which
// RFC 5280 does not; its verdicts are printed, not asserted.
TEST_F(Subordinate, SelfIssuedCertificatesTakeNoRoom) {
  const std::string root_id = value_of(grelk("ca init -q --cn 'Rollover Root' --org 'Our Org'"), "CA ID:");
  const std::string root = (state_dir() / root_id / "ca.crt").string();
  // Each CA ends before its issuer: no warning about outliving it.
  int days = 300;
  // Signs name.csr (a request of ours for `subject`) with the CA, imports it; the new CA's id.
  auto signed_and_imported = [&](const std::string& ca_id, const std::string& name, const std::string& subject,
                                 const std::string& path_length) {
    grelk("ca generate-csr --cn '" + subject + "' -o " + path(name + ".csr"));
    grelk("ca sign-csr " + ca_id + " " + path(name + ".csr") + " --path-length " + path_length + " --days " +
          std::to_string(days -= 10) + " -o " + path(name + ".pem"));
    return value_of(grelk("ca import-signed --csr-key " + path(name + ".key") + " --cert " + path(name + ".pem")),
                    "CA ID:");
  };
  auto leaf_below = [&](const std::string& ca_id, const std::string& serial) {
    grelk("cert issue -q --ca " + ca_id + " --cn leaf.example --profile tls-server --days 30");
    return (state_dir() / "certs" / serial / "cert.crt").string();
  };
  // The chain of files from the leaf to the root; the CAs between as one file for OpenSSL.
  auto chain_of = [&](const std::string& leaf, const std::vector<std::string>& between) {
    std::string untrusted;
    for (const std::string& file : between) untrusted += testing::read_file(file);
    testing::write_file(dir_.path() / "between.pem", untrusted);
    std::vector<std::string> chain = {leaf};
    chain.insert(chain.end(), between.begin(), between.end());
    chain.push_back(root);
    return chain;
  };

  const std::string rollover = signed_and_imported(root_id, "rollover", "Rollover CA", "1");
  const std::string rollover_again = signed_and_imported(rollover, "rollover-again", "Rollover CA", "1");
  // The first Rollover CA's constraint counts Issuing alone.
  const std::string issuing = signed_and_imported(rollover_again, "issuing", "Issuing CA", "0");
  const std::vector<std::string> above_issuing = {path("issuing.pem"), path("rollover-again.pem"),
                                                  path("rollover.pem")};
  const std::string leaf = leaf_below(issuing, "001");
  auto chain = chain_of(leaf, above_issuing);
  auto verified = verify(root, path("between.pem"), leaf);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  auto certtool = certtool_chain(chain);
  std::cout << "certtool below Issuing: status " << certtool.status << "\n" << certtool.out << certtool.err;

  // Issuing's constraint 0 leaves room for its own rollover, and only
  // because it is one: signed and imported with the warning.
  const std::string exempted = "Warning: " + issuing +
                               " may sign this CA certificate only because it is self-issued (RFC 5280 6.1.4 (l)); "
                               "some verifiers count it and refuse the certificates below it\n";
  grelk("ca generate-csr --cn 'Issuing CA' -o " + path("issuing-again.csr"));
  auto again = run_grelk({"-s", state_dir().string(), "-c",
                          "ca sign-csr " + issuing + " " + path("issuing-again.csr") + " --path-length 0 --days " +
                              std::to_string(days -= 10) + " -o " + path("issuing-again.pem")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, exempted);
  auto imported = run_grelk({"-s", state_dir().string(), "-c",
                             "ca import-signed --csr-key " + path("issuing-again.key") + " --cert " +
                                 path("issuing-again.pem")});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, exempted);
  const std::string issuing_again = value_of(without_log_lines(imported.out), "CA ID:");
  const std::string rolled_leaf = leaf_below(issuing_again, "002");
  std::vector<std::string> above_rolled = {path("issuing-again.pem")};
  above_rolled.insert(above_rolled.end(), above_issuing.begin(), above_issuing.end());
  chain = chain_of(rolled_leaf, above_rolled);
  auto rolled = verify(root, path("between.pem"), rolled_leaf);
  EXPECT_EQ(rolled.status, 0) << rolled.out << rolled.err;
  auto rolled_certtool = certtool_chain(chain);
  std::cout << "certtool below Issuing again: status " << rolled_certtool.status << "\n"
            << rolled_certtool.out << rolled_certtool.err;

  // A CA certificate of another name below Issuing's rollover still takes room.
  grelk("ca generate-csr --cn 'Below Issuing' -o " + path("below.csr"));
  auto below = run_grelk({"-s", state_dir().string(), "-c",
                          "ca sign-csr " + issuing_again + " " + path("below.csr") + " -o " + path("below.pem")});
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.err, "Error: Invalid argument: CA '" + issuing_again +
                           "' may not sign a CA certificate: its pathLenConstraint is 0\n");
}

}  // namespace
}  // namespace grelk::e2e
