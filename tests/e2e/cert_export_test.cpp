// test-labels: e2e interop
// `cert export` on the built binary: the file locations, and PKCS#12 files
// opened by openssl, python3-cryptography and certtool, written owner-only
// (no symbolic link followed).

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace grelk::e2e {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

struct stat status_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class CertExport : public ::testing::Test {
 protected:
  void SetUp() override { ca_id_ = make("", "ops@example.com"); }

  // A CA made with the quick-mode options and a client certificate for `cn`
  // issued by it; the CA's id.
  std::string make(const std::string& ca_options, const std::string& cn) {
    auto made = run_grelk({"-s", state_dir().string()}, "ca init -q --cn 'Test Root' " + ca_options +
                                                            "\ncert issue -q --profile tls-client --cn " +
                                                            shell_quote(cn) + " --ca root\n");
    EXPECT_EQ(made.status, 0) << made.err;
    std::smatch id;
    EXPECT_TRUE(std::regex_search(made.out, id, std::regex("CA ID: +(\\S+)"))) << made.out;
    return id[1];
  }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  std::filesystem::path scratch(const std::string& name) const { return dir_.path() / name; }
  std::filesystem::path certificate(const std::string& serial) const {
    return state_dir() / "certs" / serial / "cert.crt";
  }

  // One shell line in the scratch directory; log lines dropped.
  testing::CommandResult command(const std::string& line, const std::vector<std::string>& env = {}) {
    auto result = run_grelk_in(dir_.path(), {"-s", state_dir().string(), "-c", line}, "", env);
    result.out = without_log_lines(result.out);
    return result;
  }

  // The key openssl takes out of the file has the certificate's public key.
  void expect_key_of(const std::filesystem::path& pfx, const std::string& password, const std::string& serial) {
    auto key = testing::run({"openssl", "pkcs12", "-in", pfx.string(), "-passin", "pass:" + password, "-nodes",
                             "-nocerts", "-out", scratch("opened.key").string()});
    ASSERT_EQ(key.status, 0) << key.err;
    auto from_key = testing::run({"openssl", "pkey", "-in", scratch("opened.key").string(), "-pubout"});
    auto from_certificate =
        testing::run({"openssl", "x509", "-in", certificate(serial).string(), "-noout", "-pubkey"});
    EXPECT_EQ(from_key.status, 0) << from_key.err;
    EXPECT_EQ(from_key.out, from_certificate.out);
  }

  TempDir dir_;
  std::string ca_id_;
};

TEST_F(CertExport, WithoutPfxListsTheFilesEvenWhenTheyAreGone) {
  std::filesystem::remove_all(state_dir() / "certs");
  auto listed = command("cert export 001");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string directory = (state_dir() / "certs" / "001").string();
  EXPECT_EQ(listed.out, "\nCertificate files:\n  Certificate: " + directory + "/cert.crt\n  Private Key: " + directory +
                            "/cert.key\n  Chain:       " + directory +
                            "/chain.crt\n\nTo export as PFX: cert export 001 --pfx --password <password>\n\n");
}

TEST_F(CertExport, DefaultFileAndPasswordOpenInOpensslPythonAndCerttool) {
  auto exported = command("cert export 001 --pfx");
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto pfx = state_dir() / "certs" / "001" / "ops_example.com.pfx";
  EXPECT_EQ(exported.out, "\nPFX file created successfully!\nFile:     " + pfx.string() +
                              "\nPassword: wobblefy\n\nImport this file into your browser or Windows certificate "
                              "store.\n\n");
  EXPECT_EQ(status_of(pfx).st_mode & 07777, 0600u);

  auto info = testing::run({"openssl", "pkcs12", "-info", "-nokeys", "-in", pfx.string(), "-passin", "pass:wobblefy"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.err, HasSubstr("MAC: sha256, Iteration 10000\nMAC length: 32, salt length: 32"));
  EXPECT_THAT(info.err, HasSubstr("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF "
                                  "hmacWithSHA256"));
  EXPECT_THAT(info.err, HasSubstr("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF "
                                  "hmacWithSHA256"));
  EXPECT_THAT(info.out, HasSubstr("friendlyName: ops@example.com\n"));
  auto wrong = testing::run({"openssl", "pkcs12", "-info", "-nokeys", "-in", pfx.string(), "-passin", "pass:wobble"});
  EXPECT_NE(wrong.status, 0);
  expect_key_of(pfx, "wobblefy", "001");

  auto python = testing::run(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from cryptography import x509\n"
       "from cryptography.hazmat.primitives.serialization import pkcs12\n"
       "p = pkcs12.load_pkcs12(open(sys.argv[1], 'rb').read(), b'wobblefy')\n"
       "assert p.cert.certificate == x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read()), 'leaf'\n"
       "assert [c.certificate for c in p.additional_certs] == "
       "[x509.load_pem_x509_certificate(open(sys.argv[3], 'rb').read())], 'CA'\n"
       "print(p.cert.friendly_name.decode())\n",
       pfx.string(), certificate("001").string(), (state_dir() / ca_id_ / "ca.crt").string()});
  EXPECT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, "ops@example.com\n");

  auto certtool = testing::run({"certtool", "--p12-info", "--inder", "--infile", pfx.string(), "--password", "wobblefy"});
  EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;
}

// A password the operator supplied opens the file and is never printed.
TEST_F(CertExport, SuppliedPasswordsAndOutputPath) {
  auto given = command("cert export 001 -p -o out.pfx --password 's3 cret'");
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_THAT(given.out, HasSubstr("\nFile:     out.pfx\nPassword: (as given)\n"));
  EXPECT_EQ(given.out.find("s3 cret"), std::string::npos);
  EXPECT_EQ(status_of(scratch("out.pfx")).st_mode & 07777, 0600u);
  expect_key_of(scratch("out.pfx"), "s3 cret", "001");

  auto from_setting = command("cert export 001 --pfx --output env.pfx", {"GRELK_PFX_PASSWORD=from the setting"});
  ASSERT_EQ(from_setting.status, 0) << from_setting.err;
  EXPECT_THAT(from_setting.out, HasSubstr("\nPassword: (as given)\n"));
  expect_key_of(scratch("env.pfx"), "from the setting", "001");
}

TEST_F(CertExport, KeysOfOtherKindsOpen) {
  for (const char* algorithm : {"p384", "rsa2048"}) {
    SCOPED_TRACE(algorithm);
    std::filesystem::remove_all(state_dir());
    make(std::string("--algorithm ") + algorithm, "kind.example");
    auto exported = command("cert export 001 --pfx -o kind.pfx");
    ASSERT_EQ(exported.status, 0) << exported.err;
    expect_key_of(scratch("kind.pfx"), "wobblefy", "001");
  }
}

// Any common name gives a file inside the certificate's directory.
TEST_F(CertExport, DefaultNameOfACommonNameWithSlashes) {
  auto issued = run_grelk({"-s", state_dir().string(), "-c", "cert issue -q --cn '../x/y@z' --profile tls-client"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  auto exported = command("cert export 002 --pfx");
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(state_dir() / "certs" / "002" / ".._x_y_z.pfx"));
}

// An existing file is replaced by a new one, owner-only and ours, whatever
// the old one's mode and owner were; a hard link to the old file keeps the
// old bytes rather than receiving the key.
TEST_F(CertExport, ExistingFileIsReplacedByAnOwnerOnlyFile) {
  testing::write_file(scratch("old.pfx"), "old bytes");
  ASSERT_EQ(::chmod(scratch("old.pfx").c_str(), 0644), 0);
  ASSERT_EQ(::chown(scratch("old.pfx").c_str(), 65534, 65534), 0);
  std::filesystem::create_hard_link(scratch("old.pfx"), scratch("other-name"));

  auto exported = command("cert export 001 --pfx -o old.pfx");
  ASSERT_EQ(exported.status, 0) << exported.err;
  const struct stat replaced = status_of(scratch("old.pfx"));
  EXPECT_EQ(replaced.st_mode & 07777, 0600u);
  EXPECT_EQ(replaced.st_uid, ::geteuid());
  EXPECT_EQ(replaced.st_nlink, 1u);
  EXPECT_EQ(testing::read_file(scratch("other-name")), "old bytes");
  expect_key_of(scratch("old.pfx"), "wobblefy", "001");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
  }
}

TEST_F(CertExport, FailuresEndWithStatusOneAndWriteNothing) {
  testing::write_file(scratch("target"), "kept");
  std::filesystem::create_symlink(scratch("target"), scratch("link.pfx"));
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cert export 001 --pfx -o link.pfx", "Error: Security error: "},
      {"cert export 001 --pfx -o missing-dir/out.pfx",
       "Error: Security error: Permission error: Failed to create sensitive file missing-dir/out.pfx: No such file or "
       "directory (os error 2)\n"},
      {"cert export 999 --pfx", "Error: State error: Certificate not found: 999\n"},
      {"cert export", "Error: Missing argument: serial number\n"},
  };
  for (const Case& c : cases) {
    auto result = command(c.line);
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_THAT(result.err, ::testing::StartsWith(c.error)) << c.line;
    EXPECT_EQ(result.out, "") << c.line;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(scratch("link.pfx")));
  EXPECT_EQ(testing::read_file(scratch("target")), "kept");
  EXPECT_FALSE(std::filesystem::exists(scratch("missing-dir")));
}

}  // namespace
}  // namespace grelk::e2e
