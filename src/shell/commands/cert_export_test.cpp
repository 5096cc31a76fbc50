#include "shell/commands/cert_export.h"

#include <stdlib.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/commands/auth.h"
#include "shell/commands/ca.h"
#include "shell/commands/cert.h"
#include "shell/commands/command_test_support.h"

namespace grelk::shell {
namespace {

using ::testing::HasSubstr;

TEST(PemToDer, FindsTheFirstBlockOfTheLabelAndIgnoresWhiteSpace) {
  struct Case {
    const char* name;
    std::string pem;
    std::string label;
    std::string der_or_error;
  };
  const std::vector<Case> cases = {
      {"text around, CRLF and Unicode white space in the body",
       "junk\n-----BEGIN CERTIFICATE-----\r\nQU\xC2\xA0J\tD\r\nRA==\r\n-----END CERTIFICATE-----\r\nmore", "CERTIFICATE",
       "ABCD"},
      {"the first of two blocks", "-----BEGIN X-----QUJD-----END X----------BEGIN X-----RUY=-----END X-----", "X",
       "ABC"},
      {"no begin marker", "-----BEGIN EC PRIVATE KEY-----\nQUJD\n-----END EC PRIVATE KEY-----\n", "PRIVATE KEY",
       "PEM begin marker '-----BEGIN PRIVATE KEY-----' not found"},
      {"end marker only before the begin marker", "-----END X-----\n-----BEGIN X-----\nQUJD\n", "X",
       "PEM end marker '-----END X-----' not found"},
      {"padding missing", "-----BEGIN X-----\nQUJDRA\n-----END X-----", "X",
       "Base64 decode error: invalid Base64 text"},
      {"URL-safe alphabet", "-----BEGIN X-----\n-_8=\n-----END X-----", "X",
       "Base64 decode error: invalid Base64 text"},
  };
  for (const Case& c : cases) {
    auto der = pem_to_der(c.pem, c.label);
    std::string got = der ? std::string(as_text(der->view())) : der.error();
    EXPECT_EQ(got, c.der_or_error) << c.name;
  }
}

class CertExport : public test::StateFixture {
 protected:
  CertExport() {
    EXPECT_TRUE(run_handler(cmd_ca, {"init", "-q", "--cn", "Export Root"}).result);
    EXPECT_TRUE(run_handler(cmd_cert, {"issue", "-q", "--cn", "ops@example.com", "--profile", "tls-client"}).result);
    ::unsetenv("GRELK_PFX_PASSWORD");
  }
  ~CertExport() override { ::unsetenv("GRELK_PFX_PASSWORD"); }

  test::HandlerRun cert(std::vector<std::string> words) { return run_handler(cmd_cert, std::move(words)); }
  std::filesystem::path default_file() const { return state_dir() / "certs" / "001" / "ops_example.com.pfx"; }
  // The file opens with the password and holds the record's certificate,
  // then the CA's.
  void expect_opens(const std::filesystem::path& file, std::string_view password) {
    auto parsed = parse_pfx(testing::read_bytes(file), password);
    ASSERT_TRUE(parsed) << parsed.error();
    auto der = [](const std::string& pem) {
      auto block = pem_to_der(pem, "CERTIFICATE");
      return Bytes(block->view().begin(), block->view().end());
    };
    EXPECT_EQ(parsed->certificate, der(*state().get_certificate("001").value()->certificate_pem));
    EXPECT_EQ(parsed->chain, std::vector<Bytes>{der(*state().list_cas().front()->certificate_pem)});
  }
};

TEST_F(CertExport, WithoutPfxPrintsTheFileLocations) {
  std::filesystem::remove_all(state_dir() / "certs");
  auto listed = cert({"export", "001"});
  ASSERT_TRUE(listed.result) << listed.error();
  const std::string directory = (state_dir() / "certs" / "001").string();
  EXPECT_EQ(listed.out, "\nCertificate files:\n"
                        "  Certificate: " + directory + "/cert.crt\n"
                        "  Private Key: " + directory + "/cert.key\n"
                        "  Chain:       " + directory + "/chain.crt\n"
                        "\nTo export as PFX: cert export 001 --pfx --password <password>\n\n");
}

// Which password protects the file, and whether it is printed: only the
// public default is.
TEST_F(CertExport, PasswordFromOptionSettingOrDefault) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* setting;  // GRELK_PFX_PASSWORD, or null for unset
    std::string password;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"default", {"export", "001", "--pfx"}, nullptr, "wobblefy", "wobblefy"},
      {"option without value", {"export", "001", "--pfx", "--password"}, nullptr, "wobblefy", "wobblefy"},
      {"option", {"export", "001", "-p", "--password", "s3cret"}, nullptr, "s3cret", "(as given)"},
      {"setting", {"export", "001", "--pfx"}, "from-env", "from-env", "(as given)"},
      {"option over setting", {"export", "001", "--pfx", "--password", "s3cret"}, "from-env", "s3cret", "(as given)"},
      {"empty setting", {"export", "001", "--pfx"}, "", "", "(as given)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setting) ::setenv("GRELK_PFX_PASSWORD", c.setting, 1);
    else ::unsetenv("GRELK_PFX_PASSWORD");
    auto exported = cert(c.words);
    ASSERT_TRUE(exported.result) << exported.error();
    EXPECT_EQ(exported.out, "\nPFX file created successfully!\nFile:     " + default_file().string() +
                                "\nPassword: " + c.shown +
                                "\n\nImport this file into your browser or Windows certificate store.\n\n");
    expect_opens(default_file(), c.password);
    EXPECT_EQ(test::file_mode(default_file()), 0600u);
  }
}

TEST_F(CertExport, IncompleteRecordsAndCasAreRefused) {
  const StoredCertificate good = state().get_certificate("001").value()->clone();
  const StoredCa ca = state().list_cas().front()->clone();
  struct Case {
    const char* name;
    std::function<void(StoredCertificate&, StoredCa&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no certificate", [](StoredCertificate& c, StoredCa&) { c.certificate_pem.reset(); }, "No certificate PEM"},
      {"no key", [](StoredCertificate& c, StoredCa&) { c.private_key_pem.reset(); }, "No private key PEM"},
      {"no CA certificate", [](StoredCertificate&, StoredCa& a) { a.certificate_pem.reset(); }, "No CA certificate"},
      {"certificate not PEM", [](StoredCertificate& c, StoredCa&) { c.certificate_pem = "garbage"; },
       "Failed to parse certificate PEM: PEM begin marker '-----BEGIN CERTIFICATE-----' not found"},
      {"key not PKCS#8 PEM",
       [](StoredCertificate& c, StoredCa&) { c.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\n"); },
       "Failed to parse private key PEM: PEM end marker '-----END PRIVATE KEY-----' not found"},
      {"CA certificate not PEM", [](StoredCertificate&, StoredCa& a) { a.certificate_pem = ""; },
       "Failed to parse CA certificate PEM: PEM begin marker '-----BEGIN CERTIFICATE-----' not found"},
      {"certificate not DER",
       [](StoredCertificate& c, StoredCa&) {
         c.certificate_pem = "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n";
       },
       "Failed to parse entity certificate: Decoding error: "},
      {"CA certificate not DER",
       [](StoredCertificate&, StoredCa& a) {
         a.certificate_pem = "-----BEGIN CERTIFICATE-----\nBAA=\n-----END CERTIFICATE-----\n";
       },
       "Failed to parse CA certificate: Decoding error: "},
      {"key not PKCS#8",
       [](StoredCertificate& c, StoredCa&) {
         c.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\nBAA=\n-----END PRIVATE KEY-----\n");
       },
       "Failed to create PKCS#12: Encoding error: PKCS#8: unexpected tag at DER byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredCertificate record = good.clone();
    StoredCa issuer = ca.clone();
    c.damage(record, issuer);
    ASSERT_TRUE(state().add_ca(issuer));
    auto exported = run_handler([&](ShellState& s, const CommandArgs&) {
      return export_pfx(s, record, {SecretString("pw"), true}, std::nullopt);
    }, {});
    ASSERT_FALSE(exported.result);
    EXPECT_EQ(exported.result.error().kind(), CommandError::Kind::State);
    EXPECT_THAT(exported.error(), ::testing::StartsWith("State error: Invalid state: " + c.error));
    EXPECT_EQ(exported.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(default_file()));
}

TEST_F(CertExport, RefusedBeforeAnyFileIsWritten) {
  ::setenv("GRELK_PFX_PASSWORD", "\xff", 1);
  auto not_utf8 = cert({"export", "001", "--pfx"});
  EXPECT_EQ(not_utf8.result.error().kind(), CommandError::Kind::InvalidArgument);
  EXPECT_EQ(not_utf8.error(), "Invalid argument: password is not valid UTF-8");
  ::unsetenv("GRELK_PFX_PASSWORD");

  auto missing = cert({"export"});
  EXPECT_EQ(missing.error(), "Missing argument: serial number");
  auto unknown = cert({"export", "1", "--pfx"});
  EXPECT_EQ(unknown.error(), "State error: Certificate not found: 1");

  StoredCertificate orphan = state().get_certificate("001").value()->clone();
  orphan.serial = "002";
  orphan.issuer_id = "root-gone";
  ASSERT_TRUE(state().add_certificate(orphan));
  auto without_ca = cert({"export", "002", "--pfx"});
  EXPECT_EQ(without_ca.result.error().kind(), CommandError::Kind::State);
  EXPECT_EQ(without_ca.error(), "State error: CA not found: root-gone");
  EXPECT_FALSE(std::filesystem::exists(default_file()));
}

// The default file name stays inside the certificate's directory.
TEST_F(CertExport, DefaultFileNameReplacesAtSignsSlashesAndNul) {
  StoredCertificate record = state().get_certificate("001").value()->clone();
  record.subject_cn = std::string("../a@b/c\0d", 10);
  auto exported = run_handler([&](ShellState& s, const CommandArgs&) {
    return export_pfx(s, record, {SecretString("pw"), true}, std::nullopt);
  }, {});
  ASSERT_TRUE(exported.result) << exported.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(state_dir() / "certs" / "001" / ".._a_b_c_d.pfx"));
}

}  // namespace
}  // namespace grelk::shell
