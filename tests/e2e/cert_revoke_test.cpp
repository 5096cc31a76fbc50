// test-labels: e2e interop
// `cert revoke` on the built binary with administrator credentials packed by
// openssl and python3-cryptography: who may revoke, what is recorded, and
// the audit log checked by the independent chain checker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "shell/state/shell_state.h"
#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

const std::string kChainChecker = std::string(GRELK_SOURCE_DIR) + "/src/core/audit/audit_chain_check.py";

std::string ca_id_of(const std::string& out) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(out, match, std::regex("CA ID: +(\\S+)"))) << out;
  return match.empty() ? std::string() : std::string(match[1]);
}

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void tool(const std::vector<std::string>& argv, const std::string& input = "") {
  auto result = testing::run(argv, input);
  ASSERT_EQ(result.status, 0) << argv[0] << " " << argv[1] << ": " << result.err;
}

// A state with one CA (P-256), the administrator's certificate 001 issued
// with the admin profile and packed by openssl, victims 002 to 004 and a
// second administrator 005.
class CertRevoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = lines(state_dir(),
                      "ca init -q --cn 'Test Root'\n"
                      "cert issue -q --cn ops-admin --profile admin\n"
                      "cert issue -q --cn victim-1\n"
                      "cert issue -q --cn victim-2\n"
                      "cert issue -q --cn victim-3\n"
                      "cert issue -q --cn second-admin --profile admin\n");
    ca_id_ = ca_id_of(made.out);
    admin_pfx_ = pack(state_dir(), "001", "admin.pfx", "secret");
  }

  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  std::filesystem::path ca_dir() const { return state_dir() / ca_id_; }
  std::filesystem::path scratch(const std::string& name) const { return dir_.path() / name; }

  // Shell lines through one process reading a pipe; all must succeed.
  testing::CommandResult lines(const std::filesystem::path& state, const std::string& input) {
    auto result = run_grelk({"-s", state.string()}, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result;
  }

  // The key and certificate of a shell serial as PKCS#12 written by openssl.
  std::filesystem::path pack(const std::filesystem::path& state, const std::string& serial, const std::string& name,
                             const std::string& password) {
    auto path = scratch(name);
    tool({"openssl", "pkcs12", "-export", "-inkey", (state / "certs" / serial / "cert.key").string(), "-in",
          (state / "certs" / serial / "cert.crt").string(), "-out", path.string(), "-passout", "pass:" + password});
    return path;
  }

  // A new P-256 key and a certificate for it, signed by openssl with the
  // given CA certificate and key, packed as PKCS#12 with password "secret".
  // `policies` is the certificatePolicies line; `sign` the openssl
  // arguments that sign the request (after the request itself).
  std::filesystem::path openssl_credential(const std::string& name, const std::string& policies,
                                           const std::vector<std::string>& sign) {
    auto base = scratch(name);
    tool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
          base.string() + ".key", "-subj", "/CN=" + name, "-out", base.string() + ".csr"});
    testing::write_file(base.string() + ".ext", "[ admin_ext ]\ncertificatePolicies = " + policies + "\n");
    std::vector<std::string> argv = sign;
    argv.insert(argv.end(), {"-in", base.string() + ".csr", "-out", base.string() + ".crt"});
    tool(argv);
    tool({"openssl", "pkcs12", "-export", "-inkey", base.string() + ".key", "-in", base.string() + ".crt", "-out",
          base.string() + ".pfx", "-passout", "pass:secret"});
    return base.string() + ".pfx";
  }
  // `openssl x509 -req` with this CA certificate and key, valid 30 days.
  std::vector<std::string> x509_signing(const std::string& name, const std::filesystem::path& ca_certificate,
                                        const std::filesystem::path& ca_key) {
    return {"openssl", "x509", "-req", "-days", "30", "-CA", ca_certificate.string(), "-CAkey", ca_key.string(),
            "-extfile", scratch(name).string() + ".ext", "-extensions", "admin_ext"};
  }

  testing::CommandResult revoke(const std::string& serial, const std::filesystem::path& pfx,
                                const std::string& password = "secret", const std::string& reason = "keyCompromise") {
    return run_grelk({"-s", state_dir().string(), "-c",
                      "cert revoke " + serial + " " + reason + " --admin-pfx " + shell_quote(pfx.string())},
                     "", {"GRELK_ADMIN_PASSWORD=" + password});
  }

  bool revoked(const std::string& serial) {
    auto state = shell::ShellState::load(state_dir());  // released at the end of this call
    EXPECT_TRUE(state) << state.error().debug();
    auto record = state->get_certificate(serial);
    EXPECT_TRUE(record) << serial;
    return record && (*record)->revoked;
  }

  std::string audit_log() const {
    auto path = state_dir() / "audit.log";
    return std::filesystem::is_regular_file(path) ? testing::read_file(path) : std::string();
  }

  std::string admin_serial(const std::filesystem::path& certificate) {
    auto printed = testing::run({"openssl", "x509", "-noout", "-serial", "-in", certificate.string()});
    EXPECT_EQ(printed.status, 0);
    EXPECT_TRUE(printed.out.starts_with("serial=")) << printed.out;
    // openssl prints the magnitude; the INTEGER's content bytes of a positive
    // serial whose first byte has the top bit set start with 00.
    std::string magnitude = lower(printed.out.substr(7, printed.out.size() - 8));
    return magnitude.empty() || magnitude[0] < '8' ? magnitude : "00" + magnitude;
  }

  TempDir dir_;
  std::string ca_id_;
  std::filesystem::path admin_pfx_;
};

TEST_F(CertRevoke, AdminCredentialRevokesAndLogs) {
  auto result = revoke("002", admin_pfx_);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string serial = admin_serial(state_dir() / "certs" / "001" / "cert.crt");
  const std::string log_path = (state_dir() / "audit.log").string();
  EXPECT_EQ(without_log_lines(result.out),
            "\n"
            "\n✓ Authenticated as: ops-admin (Super Admin)\n\n"
            "\n✓ Certificate 002 revoked by ops-admin\n"
            "  Reason: keyCompromise\n"
            "  Admin cert serial: " + serial + "\n"
            "  Audit logged: " + log_path + "\n"
            "\nNote: Generate a new CRL to publish the revocation.\n\n");
  EXPECT_TRUE(revoked("002"));
  EXPECT_FALSE(revoked("003"));

  // A CRL generated afterwards: openssl finds 002 revoked and 003 good.
  lines(state_dir(), "crl generate " + ca_id_ + "\n");
  tool({"openssl", "crl", "-inform", "DER", "-in", (state_dir() / "crls" / ca_id_ / "crl-2.der").string(), "-out",
        scratch("crl.pem").string()});
  auto check_with_crl = [&](const std::string& serial) {
    return testing::run({"openssl", "verify", "-crl_check", "-CAfile", (ca_dir() / "ca.crt").string(), "-CRLfile",
                         scratch("crl.pem").string(), (state_dir() / "certs" / serial / "cert.crt").string()});
  };
  auto revoked_check = check_with_crl("002");
  EXPECT_NE(revoked_check.status, 0);
  EXPECT_NE((revoked_check.out + revoked_check.err).find("certificate revoked"), std::string::npos)
      << revoked_check.out << revoked_check.err;
  auto good_check = check_with_crl("003");
  EXPECT_EQ(good_check.status, 0) << good_check.out << good_check.err;
  EXPECT_NE(good_check.out.find(": OK"), std::string::npos) << good_check.out;

  const std::string log = audit_log();
  ASSERT_EQ(line_count(log), 1u) << log;
  EXPECT_NE(log.find("\"action\":\"certificate_revoked\",\"actor\":\"ops-admin (Super Admin)\",\"target\":\"002\","
                     "\"result\":\"success\""),
            std::string::npos)
      << log;
  auto expires = testing::run({"/usr/bin/python3", "-c",
                               "import sys; from cryptography import x509; "
                               "c = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read()); "
                               "print(c.not_valid_after.isoformat() + '+00:00')",
                               (state_dir() / "certs" / "001" / "cert.crt").string()});
  ASSERT_EQ(expires.status, 0) << expires.err;
  EXPECT_NE(log.find("\"details\":{\"admin_cn\":\"ops-admin\",\"admin_expires\":\"" +
                     expires.out.substr(0, expires.out.size() - 1) +
                     "\",\"admin_level\":\"Super Admin\",\"admin_serial\":\"" + serial +
                     "\",\"reason\":\"keyCompromise\"}"),
            std::string::npos)
      << log;
}

// Under a umask of 000 the audit log the first revocation creates is still
// writable by its owner only: anyone else could rewrite the chain.
TEST_F(CertRevoke, TheAuditLogIsNeverWritableByOthers) {
  testing::UmaskGuard guard(0);
  ASSERT_EQ(revoke("002", admin_pfx_).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((state_dir() / "audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(CertRevoke, AuditChainOfSeveralRevocationsPassesTheIndependentCheck) {
  // An empty password set in the variable is used as it is.
  auto empty_password_pfx = pack(state_dir(), "001", "empty.pfx", "");
  EXPECT_EQ(revoke("002", admin_pfx_, "secret", "superseded").status, 0);
  EXPECT_EQ(revoke("003", admin_pfx_, "secret", "unspecified").status, 0);
  auto third = revoke("004", empty_password_pfx, "", "cessationOfOperation");
  EXPECT_EQ(third.status, 0) << third.err;

  // A second revocation and an unknown serial authenticate, then fail in the state.
  auto again = revoke("002", admin_pfx_);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: State error: Invalid state: Certificate already revoked\n");
  EXPECT_NE(again.out.find("✓ Authenticated as: ops-admin (Super Admin)"), std::string::npos);
  auto unknown = revoke("999", admin_pfx_);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: State error: Certificate not found: 999\n");

  const std::string log = audit_log();
  ASSERT_EQ(line_count(log), 3u) << log;
  for (const char* target : {"\"target\":\"002\"", "\"target\":\"003\"", "\"target\":\"004\""}) {
    EXPECT_NE(log.find(target), std::string::npos) << target;
  }
  auto check = testing::run({"/usr/bin/python3", kChainChecker, (state_dir() / "audit.log").string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "ok 3\n");

  auto state = shell::ShellState::load(state_dir());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->get_certificate("003").value()->revocation_reason, "unspecified");
}

TEST_F(CertRevoke, CredentialsThatMustNotRevoke) {
  // Another key beside the administrator's certificate (python3-cryptography
  // packs them without pairing them), and a made-up key that carries the
  // administrator's public key, which openssl pairs with the certificate.
  auto admin_certificate = state_dir() / "certs" / "001" / "cert.crt";
  tool({"/usr/bin/python3", "-c",
        "import base64, sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "from cryptography.hazmat.primitives.serialization import pkcs12\n"
        "cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())\n"
        "other = ec.generate_private_key(ec.SECP256R1())\n"
        "open(sys.argv[2], 'wb').write(pkcs12.serialize_key_and_certificates(\n"
        "    b'admin', other, None, [cert], s.BestAvailableEncryption(b'secret')))\n"
        "point = cert.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)\n"
        "der = other.private_bytes(s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption())\n"
        "assert der[-65] == 4\n"
        "pem = base64.encodebytes(der[:-65] + point).decode()\n"
        "open(sys.argv[3], 'w').write('-----BEGIN EC PRIVATE KEY-----\\n' + pem + '-----END EC PRIVATE KEY-----\\n')\n",
        admin_certificate.string(), scratch("other-key.pfx").string(), scratch("forged.key").string()});
  tool({"openssl", "pkcs12", "-export", "-inkey", scratch("forged.key").string(), "-in", admin_certificate.string(),
        "-out", scratch("forged.pfx").string(), "-passout", "pass:secret"});

  // An administrator of another state's CA.
  auto other_state = dir_.path() / "other-state";
  lines(other_state, "ca init -q --cn 'Other Root'\ncert issue -q --cn other-admin --profile admin\n");
  auto foreign_pfx = pack(other_state, "001", "foreign.pfx", "secret");

  // A CA certificate with this state's CA name but another key.
  tool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
        scratch("impostor.key").string()});
  tool({"openssl", "x509", "-in", (ca_dir() / "ca.crt").string(), "-signkey", scratch("impostor.key").string(),
        "-out", scratch("impostor.crt").string()});
  const std::string super_admin = "1.3.6.1.4.1.32473.1.20.4";
  auto impostor_pfx = openssl_credential("impostor-admin", super_admin,
                                         x509_signing("impostor-admin", scratch("impostor.crt"), scratch("impostor.key")));

  // Expired: signed with the state CA's key by `openssl ca` with explicit dates.
  auto ca_work = scratch("openssl-ca");
  std::filesystem::create_directories(ca_work / "new");
  testing::write_file(ca_work / "index.txt", "");
  testing::write_file(ca_work / "serial", "01\n");
  testing::write_file(ca_work / "ca.cnf",
                      "[ ca ]\ndefault_ca = local\n"
                      "[ local ]\ndatabase = " + (ca_work / "index.txt").string() +
                          "\nnew_certs_dir = " + (ca_work / "new").string() +
                          "\nserial = " + (ca_work / "serial").string() +
                          "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                          "[ any ]\ncommonName = supplied\n");
  auto expired_pfx = openssl_credential(
      "expired-admin", super_admin,
      {"openssl", "ca", "-batch", "-notext", "-config", (ca_work / "ca.cnf").string(), "-cert",
       (ca_dir() / "ca.crt").string(), "-keyfile", (ca_dir() / "ca.key").string(), "-startdate", "20200101000000Z",
       "-enddate", "20210101000000Z", "-extfile", scratch("expired-admin").string() + ".ext", "-extensions",
       "admin_ext"});

  // Levels below Admin, signed with the state CA's key.
  auto operator_pfx = openssl_credential(
      "operator", "1.3.6.1.4.1.32473.1.10.2",
      x509_signing("operator", ca_dir() / "ca.crt", ca_dir() / "ca.key"));
  auto viewer_pfx = openssl_credential(
      "viewer", "1.3.6.1.4.1.32473.1.10.4, 1.3.6.1.4.1.32473.1.20.1",
      x509_signing("viewer", ca_dir() / "ca.crt", ca_dir() / "ca.key"));
  lines(state_dir(), "cert issue -q --cn client --profile tls-client\n");
  auto client_pfx = pack(state_dir(), "006", "client.pfx", "secret");

  struct Case {
    std::string name;
    std::filesystem::path pfx;
    std::string message;
  };
  const Case cases[] = {
      {"another key", scratch("other-key.pfx"), "Private key does not match certificate"},
      {"made-up key with the admin's public key", scratch("forged.pfx"), "Private key does not match certificate"},
      {"CA not in the state", foreign_pfx, "Certificate not issued by a CA of this state"},
      {"CA name of the state, another key", impostor_pfx, "Certificate not issued by a CA of this state"},
      {"expired", expired_pfx, "Certificate has expired"},
      {"operator", operator_pfx, "Insufficient privileges: Admin required, found Operator"},
      {"arc 20 viewer before arc 10 super admin", viewer_pfx, "Insufficient privileges: Admin required, found Viewer"},
      {"no certificate policies", client_pfx, "No admin access level OID found in certificate policies"},
      {"missing file", scratch("none.pfx"), "PFX file not found: " + scratch("none.pfx").string()},
  };
  for (const auto& c : cases) {
    auto result = revoke("002", c.pfx);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, "Error: Invalid argument: Authentication error: " + c.message + "\n") << c.name;
    EXPECT_EQ(result.out.find("Authenticated"), std::string::npos) << c.name;
  }
  auto wrong_password = revoke("002", admin_pfx_, "Secret");
  EXPECT_EQ(wrong_password.status, 1);
  EXPECT_TRUE(wrong_password.err.starts_with(
      "Error: Invalid argument: Authentication error: Failed to parse PFX: Failed to parse PKCS#12: "))
      << wrong_password.err;

  EXPECT_FALSE(revoked("002"));
  EXPECT_EQ(audit_log(), "");
  // The genuine credential still works on the same certificate.
  EXPECT_EQ(revoke("002", admin_pfx_).status, 0);
}

TEST_F(CertRevoke, RevokedAdministratorCertificateIsRefused) {
  auto second_pfx = pack(state_dir(), "005", "second.pfx", "secret");
  ASSERT_EQ(revoke("005", admin_pfx_).status, 0);
  auto refused = revoke("002", second_pfx);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: Invalid argument: Authentication error: Certificate has been revoked\n");
  EXPECT_FALSE(revoked("002"));
  EXPECT_EQ(line_count(audit_log()), 1u);
}

TEST_F(CertRevoke, WordsAreCheckedBeforeAnyPassword) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"cert revoke", "Missing argument: serial number"},
      {"cert revoke 002", "Missing argument: revocation reason"},
      {"cert revoke 002 keyCompromise", "Missing argument: --admin-pfx <path> required for revocation"},
      {"cert revoke 002 keyCompromise --admin-pfx", "Missing argument: --admin-pfx <path> required for revocation"},
      {"cert revoke 002 KeyCompromise --admin-pfx a.pfx",
       "Invalid argument: Invalid reason. Valid: [\"unspecified\", \"keyCompromise\", \"caCompromise\", "
       "\"affiliationChanged\", \"superseded\", \"cessationOfOperation\"]"},
  };
  for (const auto& c : cases) {
    auto result = run_grelk({"-s", state_dir().string(), "-c", c.line}, "", {"-u", "GRELK_ADMIN_PASSWORD"});
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(result.err, "Error: " + c.error + "\n") << c.line;
    EXPECT_EQ(without_log_lines(result.out), "") << c.line;
  }
  // Without the variable the password is asked for, which needs a terminal.
  auto no_terminal = run_grelk({"-s", state_dir().string(), "-c",
                                "cert revoke 002 keyCompromise --admin-pfx " + shell_quote(admin_pfx_.string())},
                               "", {"-u", "GRELK_ADMIN_PASSWORD"});
  EXPECT_EQ(no_terminal.status, 1);
  EXPECT_EQ(no_terminal.err, "Error: Invalid argument: Authentication error: Failed to read password: not a terminal\n");
  EXPECT_FALSE(revoked("002"));
}

// Without its audit entry a revocation is kept, warned about and reported
// as a failure; its marker stays until the entry is in the log, and no
// other change is made before that.
TEST_F(CertRevoke, UnwritableAuditLogIsReportedNotClaimed) {
  std::filesystem::create_directories(state_dir() / "audit.log");
  auto directory = revoke("002", admin_pfx_);
  EXPECT_EQ(directory.status, 1) << directory.err;
  EXPECT_TRUE(directory.err.starts_with("Warning: Failed to open audit log: ")) << directory.err;
  EXPECT_EQ(directory.err.find("Error:"), std::string::npos) << directory.err;
  EXPECT_EQ(directory.out.find("Audit logged"), std::string::npos) << directory.out;
  EXPECT_NE(directory.out.find("✓ Certificate 002 revoked by ops-admin"), std::string::npos);
  EXPECT_TRUE(revoked("002"));
  EXPECT_TRUE(std::filesystem::exists(state_dir() / "intent.pending"));

  // A log whose content is not entries is not appended to: the entry of 002
  // still cannot be written, so the next revocation is refused.
  std::filesystem::remove(state_dir() / "audit.log");
  testing::write_file(state_dir() / "audit.log", "not an entry\n");
  auto refused = revoke("003", admin_pfx_);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("Cannot finish the interrupted revocation of certificate 002"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(revoked("003"));
  EXPECT_EQ(testing::read_file(state_dir() / "audit.log"), "not an entry\n");

  // The operator, having checked, removes the marker.
  std::filesystem::remove(state_dir() / "intent.pending");
  auto damaged = revoke("003", admin_pfx_);
  EXPECT_EQ(damaged.status, 1) << damaged.err;
  EXPECT_TRUE(damaged.err.starts_with("Warning: Failed to open audit log: ")) << damaged.err;
  EXPECT_EQ(damaged.out.find("Audit logged"), std::string::npos);
  EXPECT_EQ(testing::read_file(state_dir() / "audit.log"), "not an entry\n");
  EXPECT_TRUE(revoked("003"));
}

// What a crash or a full disk in the middle of an append leaves: the last
// line cut short. The next revocation is logged on a line of its own,
// chained to the last complete entry, and the chain check names the torn line.
TEST_F(CertRevoke, ATornLastLineOfTheAuditLogDoesNotStopLogging) {
  ASSERT_EQ(revoke("002", admin_pfx_).status, 0);
  const std::string first = audit_log();
  testing::write_file(state_dir() / "audit.log", first + first.substr(0, first.size() / 2));
  auto after_tear = revoke("003", admin_pfx_);
  EXPECT_EQ(after_tear.status, 0) << after_tear.err;
  EXPECT_EQ(after_tear.err, "");
  const std::string log = audit_log();
  ASSERT_EQ(line_count(log), 3u) << log;
  EXPECT_NE(log.find("\"target\":\"003\""), std::string::npos);

  auto check = testing::run({"/usr/bin/python3", kChainChecker, (state_dir() / "audit.log").string()});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(check.out.starts_with("line 2: torn or undecodable line")) << check.out << check.err;
  EXPECT_EQ(check.err, "");
  // Without the torn line the chain is whole: the new entry follows the first.
  std::string mended = log;
  const std::size_t torn_start = log.find('\n') + 1;
  mended.erase(torn_start, log.find('\n', torn_start) + 1 - torn_start);
  testing::write_file(state_dir() / "audit.log", mended);
  check = testing::run({"/usr/bin/python3", kChainChecker, (state_dir() / "audit.log").string()});
  EXPECT_EQ(check.out, "ok 2\n") << check.err;
}

}  // namespace
}  // namespace grelk::e2e
