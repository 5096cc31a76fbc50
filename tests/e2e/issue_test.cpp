// test-labels: e2e interop
// CA creation and certificate issuance on the built binary, checked by
// OpenSSL: chain and purpose verification, a real TLS handshake, parent
// chains, and the wizards driven on a pseudo-terminal.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "pty_session.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"
#include "support.h"
#include "testing/keys.h"

namespace grelk::e2e {
namespace {

using core::AlgorithmId;
using testing::TempDir;

// The values of every "Label: value" line of the output, in order.
std::vector<std::string> values_of(const std::string& out, const std::string& label) {
  std::vector<std::string> values;
  std::regex line(label + " +(\\S+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A loopback port that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class Issue : public ::testing::Test {
 protected:
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  // Runs shell lines, one process for all of them (read from a pipe).
  testing::CommandResult lines(const std::string& input) {
    auto result = run_grelk({"-s", state_dir().string()}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result;
  }
  // `ca init` quick mode; the new CA's id.
  std::string ca_init(const std::string& options) {
    auto out = lines("ca init -q " + options + "\n").out;
    auto ids = values_of(out, "CA ID:");
    EXPECT_EQ(ids.size(), 1u) << out;
    return ids.empty() ? std::string() : ids.front();
  }
  std::filesystem::path ca_file(const std::string& id) const { return state_dir() / id / "ca.crt"; }
  std::filesystem::path cert_file(const std::string& serial, const char* name = "cert.crt") const {
    return state_dir() / "certs" / serial / name;
  }

  testing::CommandResult verify(const std::string& purpose, const std::filesystem::path& root,
                                const std::filesystem::path& leaf, const std::filesystem::path& untrusted = {}) {
    std::vector<std::string> argv = {"openssl", "verify", "-x509_strict", "-purpose", purpose, "-CAfile",
                                     root.string()};
    if (!untrusted.empty()) argv.insert(argv.end(), {"-untrusted", untrusted.string()});
    argv.push_back(leaf.string());
    return testing::run(argv);
  }

  TempDir dir_;
};

TEST_F(Issue, QuickRootAndServerCertificatePassStrictVerificationAndATlsHandshake) {
  std::string root = ca_init("");
  auto issued = lines("cert issue -q --cn host.example --profile tls-server\n");
  ASSERT_EQ(values_of(issued.out, "Serial:"), std::vector<std::string>{"001"}) << issued.out;

  auto verified = verify("sslserver", ca_file(root), cert_file("001"));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // The first CRL of the quick mode is signed by the new CA.
  auto crl = testing::run({"openssl", "crl", "-inform", "DER", "-in", (state_dir() / "crls" / root / "crl-1.der").string(),
                           "-CAfile", ca_file(root).string(), "-noout"});
  EXPECT_EQ(crl.status, 0) << crl.out << crl.err;
  EXPECT_NE((crl.out + crl.err).find("verify OK"), std::string::npos) << crl.out << crl.err;
  EXPECT_EQ(file_mode(state_dir() / root / "ca.key"), 0600u);
  EXPECT_EQ(file_mode(cert_file("001", "cert.key")), 0600u);
  // The keys are what openssl takes them for: the certificates' own.
  for (auto [key, certificate] : {std::pair{state_dir() / root / "ca.key", ca_file(root)},
                                  std::pair{cert_file("001", "cert.key"), cert_file("001")}}) {
    auto from_key = testing::run({"openssl", "pkey", "-in", key.string(), "-pubout"});
    auto from_certificate = testing::run({"openssl", "x509", "-in", certificate.string(), "-noout", "-pubkey"});
    EXPECT_EQ(from_key.out, from_certificate.out);
  }

  // A real handshake on loopback: s_server serves the issued certificate
  // (as a web server, so it does not stop at the end of its standard input),
  // s_client checks it against the CA and the host name and fails otherwise.
  int port = free_port();
  std::string script =
      "timeout 60 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -naccept 1 -www -cert '" +
      cert_file("001").string() + "' -key '" + cert_file("001", "cert.key").string() +
      "' >/dev/null 2>&1 & server=$!; "
      // Until the server listens the client is refused at once; then one try decides.
      "for i in $(seq 100); do "
      "out=$(echo | timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
      " -servername host.example -verify_hostname host.example -verify_return_error -CAfile '" +
      ca_file(root).string() + "' 2>&1); status=$?; "
      "case \"$out\" in *CONNECTED*) break;; esac; sleep 0.1; done; "
      "echo \"$out\"; kill $server 2>/dev/null; wait $server 2>/dev/null; exit $status";
  auto handshake = testing::run_shell(script);
  EXPECT_EQ(handshake.status, 0) << handshake.out;
  EXPECT_NE(handshake.out.find("Verify return code: 0 (ok)"), std::string::npos) << handshake.out;
  EXPECT_NE(handshake.out.find("Verification: OK"), std::string::npos) << handshake.out;
}

// Whether a socket can listen on the IPv6 loopback address.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A server certificate for an IP address is what curl asks of a server it
// reaches by that address: openssl s_server serves it on the address (on a
// port of its choosing, reported in its "ACCEPT" line) and curl fetches a
// page, checking the chain against the CA and the address against the
// certificate.
TEST_F(Issue, ServerCertificatesForIpAddressesSatisfyCurl) {
  std::string root = ca_init("");
  struct Case {
    std::string address;
    std::string accept;    // s_server's listening address
    std::string url_host;  // the address as written in a URL
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"}};
  if (has_ipv6_loopback()) {
    cases.push_back({"::1", "[::1]", "[::1]"});
  } else {
    std::cerr << "No IPv6 loopback address on this machine: ::1 is not tried\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto issued = lines("cert issue -q --cn " + c.address + "\n");
    auto serials = values_of(issued.out, "Serial:");
    ASSERT_EQ(serials.size(), 1u) << issued.out;
    const std::string serial = serials.front();
    auto alt_names =
        testing::run({"openssl", "x509", "-in", cert_file(serial).string(), "-noout", "-ext", "subjectAltName"});
    EXPECT_NE(alt_names.out.find("IP Address:"), std::string::npos) << alt_names.out;
    EXPECT_EQ(alt_names.out.find("DNS:"), std::string::npos) << alt_names.out;

    Background server({"openssl", "s_server", "-accept", c.accept + ":0", "-naccept", "1", "-www", "-cert",
                       cert_file(serial).string(), "-key", cert_file(serial, "cert.key").string()});
    std::smatch listening = server.wait_for(std::regex("ACCEPT \\S*:(\\d+)\n"));
    ASSERT_FALSE(listening.empty()) << server.output();
    const std::string url = "https://" + c.url_host + ":" + listening[1].str() + "/";
    auto fetched = testing::run({"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "60", "--cacert",
                                 ca_file(root).string(), url});
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_NE(fetched.out.find("s_server"), std::string::npos) << fetched.out;
    EXPECT_EQ(server.finish(), 0) << server.output();
  }
}

// The purpose openssl verifies each profile for. OpenSSL 3.0 has no code
// signing purpose, so that profile is verified for any purpose.
struct ProfilePurpose {
  const char* profile;
  const char* purpose;
  const char* usage;  // text of `openssl x509 -ext extendedKeyUsage`, or null
};
constexpr ProfilePurpose kProfiles[] = {
    {"tls-server", "sslserver", "TLS Web Server Authentication"},
    {"tls-client", "sslclient", "TLS Web Client Authentication"},
    {"admin", "sslclient", "TLS Web Client Authentication"},
    {"code-signing", "any", nullptr},
    {"tsa", "timestampsign", "Time Stamping"},
    {"timestamp", "timestampsign", "Time Stamping"},
    {"foo", "any", nullptr},
};

// A CA record of a kind `ca init` does not offer, with a certificate made in code.
shell::StoredCa code_made_ca(const std::string& id, AlgorithmId kind, const core::KeyPair& key) {
  auto certificate = core::CertificateBuilder::create(core::NameBuilder(id).organization("Code Org").build(),
                                                      key.public_key_der().value(), kind)
                         .validity(core::Validity::years_from_now(5).value())
                         .basic_constraints(true, std::nullopt)
                         .key_usage(core::KeyUsage{core::KeyUsage::kDigitalSignature |
                                                   core::KeyUsage::kKeyCertSign | core::KeyUsage::kCrlSign})
                         .build_and_sign(key.algorithm())
                         .value();
  shell::StoredCa ca = make_ca(id, id);
  ca.algorithm = kind;
  ca.certificate_pem = core::encode_certificate_pem(certificate).value();
  ca.private_key_pem = key.private_key_pem().value();
  return ca;
}

TEST_F(Issue, EveryProfileVerifiesForItsPurposeUnderCasOfEveryKeyKind) {
  // Kinds `ca init` cannot make are written into the state first.
  shell::PersistedState seeded;
  for (auto [id, kind] : {std::pair{"ed25519-ca", AlgorithmId::Ed25519}, std::pair{"rsa3072-ca", AlgorithmId::Rsa3072},
                          std::pair{"rsa3072-pss-ca", AlgorithmId::Rsa3072Pss}}) {
    seeded.cas[id] = code_made_ca(id, kind, testing::test_key(kind));
  }
  write_state(state_dir(), seeded);

  // The keyUsage of a tls-server certificate, as openssl prints it: only an
  // RSA key can encipher a key; every other profile claims digital signature.
  constexpr const char* kSigning = "Digital Signature";
  constexpr const char* kRsaServer = "Digital Signature, Key Encipherment";
  struct CaCase {
    std::string id;
    std::vector<const ProfilePurpose*> profiles;
    const char* server_usage;
  };
  std::vector<const ProfilePurpose*> all;
  for (const auto& p : kProfiles) all.push_back(&p);
  std::vector<CaCase> cas = {
      {ca_init("--algo p256 --cn P256"), all, kSigning},
      {ca_init("--algo p384 --cn P384"), all, kSigning},
      {ca_init("--algo rsa2048 --cn RSA2048"), all, kRsaServer},
      {"ed25519-ca", all, kSigning},
      // RSA-3072 and -4096 keys take seconds each under the sanitizers.
      {"rsa3072-ca", {&kProfiles[0]}, kRsaServer},
      {"rsa3072-pss-ca", {&kProfiles[0], &kProfiles[1]}, kRsaServer},
      {ca_init("--algo rsa4096 --cn RSA4096"), {&kProfiles[0]}, kRsaServer},
  };
  {
    // An RSA-4096-PSS CA over the key of the RSA-4096 CA just made.
    auto state = shell::ShellState::load(state_dir(), {dir_.path() / "no-marker"});
    ASSERT_TRUE(state.has_value());
    const shell::StoredCa& rsa4096 = *state->get_ca(cas.back().id).value();
    auto key = core::KeyPair::from_pem(
        std::string_view(rsa4096.private_key_pem->data(), rsa4096.private_key_pem->size()), AlgorithmId::Rsa4096Pss);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(state->add_ca(code_made_ca("rsa4096-pss-ca", AlgorithmId::Rsa4096Pss, *key)));
  }
  cas.push_back({"rsa4096-pss-ca", {&kProfiles[2]}, kRsaServer});

  std::string input;
  std::string warnings;  // an unknown profile is issued without extensions, and said so
  for (const auto& ca : cas) {
    for (const auto* profile : ca.profiles) {
      input += "cert issue -q --ca " + ca.id + " --cn host.example --profile " + profile->profile + "\n";
      if (std::string_view(profile->profile) == "foo") {
        warnings += "Warning: unknown value \"foo\" for --profile; using no key usage or extended key usage\n";
      }
    }
  }
  auto issued = run_grelk({"-s", state_dir().string()}, input);
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(issued.err, warnings);
  auto serials = values_of(issued.out, "Serial:");
  std::size_t next = 0;
  for (const auto& ca : cas) {
    for (const auto* profile : ca.profiles) {
      SCOPED_TRACE(ca.id + " " + profile->profile);
      ASSERT_LT(next, serials.size()) << issued.out;
      const std::string& serial = serials[next++];
      auto root = ca_file(ca.id);
      if (!std::filesystem::exists(root)) {
        // A code-made CA has no files of its own: its certificate is the chain's tail.
        root = dir_.path() / "ca.pem";
        testing::write_file(root, testing::read_file(cert_file(serial, "chain.crt"))
                                      .substr(testing::read_file(cert_file(serial)).size()));
      }
      auto verified = verify(profile->purpose, root, cert_file(serial));
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
      EXPECT_EQ(file_mode(cert_file(serial, "cert.key")), 0600u);
      auto usage = testing::run({"openssl", "x509", "-in", cert_file(serial).string(), "-noout", "-ext",
                                 "extendedKeyUsage"});
      if (profile->usage) {
        EXPECT_NE(usage.out.find(profile->usage), std::string::npos) << usage.out;
      } else {
        EXPECT_EQ(usage.out.find("X509v3 Extended Key Usage"), std::string::npos) << usage.out;
      }
      auto key_usage =
          testing::run({"openssl", "x509", "-in", cert_file(serial).string(), "-noout", "-ext", "keyUsage"});
      EXPECT_EQ(key_usage.status, 0) << key_usage.err;
      const std::string_view name = profile->profile;
      const char* expected = name == "foo" ? nullptr : name == "tls-server" ? ca.server_usage : kSigning;
      if (expected) {
        EXPECT_EQ(key_usage.out, "X509v3 Key Usage: critical\n    " + std::string(expected) + "\n");
      } else {
        EXPECT_EQ(key_usage.out.find("Key Usage"), std::string::npos) << key_usage.out;
      }
    }
  }
  EXPECT_EQ(next, serials.size());
}

TEST_F(Issue, ParentSignedCaAndItsLeafVerifyAsAChain) {
  std::string root = ca_init("--cn 'Chain Root' --org 'Chain Org'");
  auto created = lines("ca init -q --type intermediate --parent root --cn 'Chain Issuing' --algo rsa2048\n");
  std::string issuing = values_of(created.out, "CA ID:").at(0);
  EXPECT_NE(created.out.find("Parent CA: root\n"), std::string::npos);
  lines("cert issue -q --ca issuing --cn leaf.example\n");

  EXPECT_EQ(verify("any", ca_file(root), ca_file(issuing)).status, 0);
  auto chained = verify("sslserver", ca_file(root), cert_file("001"), ca_file(issuing));
  EXPECT_EQ(chained.status, 0) << chained.out << chained.err;
  // chain.crt holds the leaf and the issuing CA: enough with the root alone.
  auto from_chain_file = verify("sslserver", ca_file(root), cert_file("001"), cert_file("001", "chain.crt"));
  EXPECT_EQ(from_chain_file.status, 0) << from_chain_file.out << from_chain_file.err;
  // Without the issuing CA there is no chain.
  EXPECT_NE(verify("sslserver", ca_file(root), cert_file("001")).status, 0);
  // GnuTLS's certtool builds the same chain.
  testing::write_file(dir_.path() / "presented.pem",
                      testing::read_file(cert_file("001")) + testing::read_file(ca_file(issuing)));
  auto checked = testing::run({"certtool", "--verify", "--load-ca-certificate", ca_file(root).string(), "--infile",
                               (dir_.path() / "presented.pem").string()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("Chain verification output: Verified."), std::string::npos) << checked.out;
}

TEST_F(Issue, WizardsOnATerminalMakeARootAndAnIntermediateThatChain) {
  const std::string down = "\x1b[B";
  {
    PtySession root({"-s", state_dir().string(), "-c", "ca init"});
    ASSERT_TRUE(root.wait_for("Select CA type"));
    root.type(down + "\r");  // Root CA
    ASSERT_TRUE(root.wait_for("Common Name (CN)"));
    root.type("Wizard Root\r");
    ASSERT_TRUE(root.wait_for("Organization (O)"));
    root.type("Wizard Org\r");
    ASSERT_TRUE(root.wait_for("Country (C)"));
    root.type("DE\r");
    ASSERT_TRUE(root.wait_for("Select key algorithm"));
    root.type(down + "\r");  // ECDSA P-256
    ASSERT_TRUE(root.wait_for("Validity period (years)"));
    root.type("\r");
    ASSERT_TRUE(root.wait_for("Create this CA?"));
    root.type("\r");
    ASSERT_TRUE(root.wait_for("CA created successfully!"));
    EXPECT_EQ(root.finish(), 0) << root.screen();
  }
  {
    PtySession intermediate({"-s", state_dir().string(), "-c", "ca init"});
    ASSERT_TRUE(intermediate.wait_for("Select CA type"));
    intermediate.type(down + down + "\r");  // Intermediate CA
    ASSERT_TRUE(intermediate.wait_for("Select parent CA"));
    ASSERT_TRUE(intermediate.wait_for("Wizard Root (root-"));
    intermediate.type(down + "\r");
    ASSERT_TRUE(intermediate.wait_for("Common Name (CN)"));
    intermediate.type("Wizard Issuing\r");
    ASSERT_TRUE(intermediate.wait_for("Organization (O)"));
    intermediate.type("\r");
    ASSERT_TRUE(intermediate.wait_for("Country (C)"));
    intermediate.type("\r");
    ASSERT_TRUE(intermediate.wait_for("Select key algorithm"));
    intermediate.type(down + down + "\r");  // ECDSA P-384
    ASSERT_TRUE(intermediate.wait_for("Validity period (years)"));
    intermediate.type("5\r");
    ASSERT_TRUE(intermediate.wait_for("Parent CA:    root-"));
    ASSERT_TRUE(intermediate.wait_for("Create this CA?"));
    intermediate.type("y");
    ASSERT_TRUE(intermediate.wait_for("CA created successfully!"));
    EXPECT_EQ(intermediate.finish(), 0) << intermediate.screen();
  }
  auto listed = lines("cert issue -q --ca intermediate --cn www.example\n");
  ASSERT_EQ(values_of(listed.out, "Serial:"), std::vector<std::string>{"001"});

  std::string root_id, intermediate_id;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("root-")) root_id = name;
    if (name.starts_with("intermediate-")) intermediate_id = name;
  }
  ASSERT_FALSE(root_id.empty() || intermediate_id.empty());
  auto subject = testing::run({"openssl", "x509", "-in", ca_file(intermediate_id).string(), "-noout", "-issuer",
                               "-subject", "-ext", "basicConstraints"});
  EXPECT_NE(subject.out.find("issuer=C = DE, O = Wizard Org, CN = Wizard Root"), std::string::npos) << subject.out;
  EXPECT_NE(subject.out.find("subject=C = US, O = GRELK PKI, CN = Wizard Issuing"), std::string::npos);
  EXPECT_NE(subject.out.find("CA:TRUE, pathlen:0"), std::string::npos);

  auto chained = verify("sslserver", ca_file(root_id), cert_file("001"), ca_file(intermediate_id));
  EXPECT_EQ(chained.status, 0) << chained.out << chained.err;
  EXPECT_EQ(verify("any", ca_file(root_id), ca_file(intermediate_id)).status, 0);
}

// A state beyond what the shell reads and writes on one thread (tens of
// megabytes): where no thread is to be had (an account at its process
// limit) the command reads, issues and saves all the same, on its own
// thread, and the previous file becomes the backup.
TEST_F(Issue, ALargeStateIsReadAndSavedWithoutAThreadToBeHad) {
  const auto limited = threadless_prefix();
  if (!limited) GTEST_SKIP() << "no process limit to be set up here";
  const std::string root = ca_init("");
  const std::filesystem::path state_json = state_dir() / "state.json";
  auto state = shell::parse_state_json(testing::read_file(state_json));
  ASSERT_TRUE(state) << state.error().message();
  // Base64 lines as in real PEM text, some 1.8 KB a record.
  const std::string line(64, 'Q');
  std::string body;
  for (int i = 0; i < 16; ++i) body += line + "\n";
  for (int i = 1; i <= 25000; ++i) {
    shell::StoredCertificate record;
    record.serial = "x" + std::to_string(i);
    record.subject_cn = "host-" + std::to_string(i) + ".example";
    record.subject_dn = "CN=" + record.subject_cn;
    record.issuer_id = root;
    record.algorithm = core::AlgorithmId::EcdsaP256;
    record.profile = "tls-server";
    record.not_before = core::UtcDateTime{1767225600, 0};
    record.not_after = core::UtcDateTime{1798761600, 0};
    record.created_at = core::UtcDateTime{1767225600, 0};
    record.certificate_pem = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
    record.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\n" + line + "\n" + line +
                                          "\n-----END PRIVATE KEY-----\n");
    state->certificates[record.serial] = std::move(record);
  }
  write_state(state_dir(), *state);
  const std::string before = testing::read_file(state_json);
  ASSERT_GT(before.size(), std::size_t{40} << 20);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(testing::run({"chown", "-R", std::string(kThreadlessUser) + ":" + kThreadlessUser, state_dir().string()})
                .status,
            0);

  std::vector<std::string> words = *limited;
  for (auto& word : grelk_command({"-s", state_dir().string(), "-c",
                                   "cert issue -q --cn host.example --profile tls-server"})) {
    words.push_back(std::move(word));
  }
  const auto issued = testing::run(words);
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  EXPECT_EQ(values_of(issued.out, "Serial:"), std::vector<std::string>{"001"}) << issued.out;

  EXPECT_EQ(testing::read_file(state_dir() / "state.json.bak"), before);
  auto after = shell::parse_state_json(testing::read_file(state_json));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->certificates.size(), 25001u);
  ASSERT_TRUE(after->certificates.contains("001"));
  state->certificates.emplace("001", after->certificates.at("001"));
  state->cas = after->cas;  // the CA's counter moved on
  EXPECT_TRUE(*after == *state);
}

}  // namespace
}  // namespace grelk::e2e
