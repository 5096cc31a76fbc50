// test-labels: unit db interop
// The wizard's rules, the generated password, and enrollment without prompts
// against a real server: what it refuses before writing anything, and what
// stays when a late step fails.
#include "web/enrollment/bootstrap.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/database.h"
#include "testing/testing.h"
#include "web/enrollment/test_support.h"

namespace grelk::web {
namespace {

using ::testing::HasSubstr;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::TestDatabase;

// The two refusals check_username can give. In the table below, "  ab\t" is five bytes, yet it
// gets the length refusal rather than the character one, so the blanks around a name do not count
// toward the three characters.
constexpr const char* kLength = "Username must be at least 3 characters";
constexpr const char* kCharacters = "Username can only contain letters, numbers, underscore, hyphen";

TEST(EnrollmentRules, Username) {
  // A null refusal means the name is accepted. The three non-ASCII rows show that letters are not
  // limited to ASCII, while the lone byte 0xff is refused.
  const struct {
    std::string_view text;
    const char* refusal;
  } cases[] = {
      {"ops", nullptr},
      {"jöhn_doe-2", nullptr},
      {"管理员", nullptr},
      {"ab", kLength},
      {"  ab\t", kLength},
      {"", kLength},
      {".", kLength},
      {"..", kLength},
      {"/", kLength},
      {" ops", kCharacters},
      {"a b", kCharacters},
      {"../etc", kCharacters},
      {"a/b", kCharacters},
      {"ops.", kCharacters},
      {std::string_view("ops\0x", 5), kCharacters},
      {"op\xff", kCharacters},
  };
  for (const auto& c : cases) {
    // A null refusal is turned into std::nullopt, so one comparison covers both accepted and
    // refused cases. Streaming c.text names the failing row.
    EXPECT_EQ(check_username(c.text), c.refusal ? std::optional<std::string>(c.refusal) : std::nullopt) << c.text;
  }
}

TEST(EnrollmentRules, EmailAndPassword) {
  // The format check is loose: ".@" and "@." pass, while "ops@localhost" is refused, which
  // suggests that an "@" and a dot are both needed somewhere. A non-ASCII domain is refused.
  for (std::string_view good : {"ops@example.test", "first.last@localhost", ".@", "@."}) {
    EXPECT_EQ(check_email(good), std::nullopt) << good;
  }
  // The explicit length of 18 keeps the "x" after the embedded NUL; a plain literal would end at
  // the NUL and test a valid address.
  for (std::string_view bad : {std::string_view("ops@localhost"), std::string_view("ops.example.test"),
                               std::string_view(""), std::string_view("ops@exämple.test"),
                               std::string_view("ops@example.test\0x", 18)}) {
    EXPECT_EQ(check_email(bad), "Invalid email format") << bad;
  }
  // The certificate check is a separate rule. It accepts "admin@localhost", the address the
  // enrollment tests below use, but still refuses non-ASCII text and an embedded NUL.
  EXPECT_EQ(check_certificate_email("admin@localhost"), std::nullopt);
  EXPECT_NE(check_certificate_email("ops@exämple.test"), std::nullopt);
  EXPECT_NE(check_certificate_email(std::string_view("a\0@b.c", 6)), std::nullopt);
  // Control characters would reach every terminal the address is shown on.
  for (std::string_view with_control : {"ops\x1b[2J@example.test", "ops@example.test\r\nFAKE", "o\x7fps@x.y"}) {
    EXPECT_EQ(check_email(with_control), "Invalid email format") << with_control;
    EXPECT_NE(check_certificate_email(with_control), std::nullopt) << with_control;
  }

  EXPECT_EQ(check_pfx_password("12345678"), std::nullopt);
  EXPECT_EQ(check_pfx_password("pässwörd"), std::nullopt);  // 8 characters in 10 bytes
  // Length is counted in characters, not bytes: "pässwörd" is 10 bytes and 8 characters and
  // passes, while "ääää" is 8 bytes but only 4 characters and is refused.
  for (const char* short_password : {"", "1234567", "ääää"}) {
    EXPECT_EQ(check_pfx_password(short_password), "Password must be at least 8 characters") << short_password;
  }
}

TEST(EnrollmentRules, DisplayNameHoldsNoControlCharacter) {
  // An empty display name is accepted. Only control characters are refused.
  for (std::string_view taken : {"Administrator", "Jörg Müller", "ops_admin", ""}) {
    EXPECT_EQ(check_display_name(taken), std::nullopt) << taken;
  }
  // The refusal quotes the name with its control bytes written as escapes, so the message itself
  // puts none on the terminal.
  EXPECT_EQ(check_display_name("Evil\x1b]0;PWNED\x07"),
            R"(Display name "Evil\x1b]0;PWNED\x07" contains a control character, which a name cannot hold)");
  // The literal is split so the hex escape ends before "2". Written as one literal, "\x9B2J" would
  // take the "2" into the escape.
  EXPECT_NE(check_display_name("csi \xC2\x9B" "2J"), std::nullopt);
}

// Fifty draws must each be 24 characters from the URL-safe alphabet, and the set must hold 50
// entries, which means no two draws were equal.
TEST(EnrollmentPassword, Is24UrlSafeCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto password = generate_pfx_password();
    ASSERT_TRUE(password);
    const std::string text(password->data(), password->size());
    ASSERT_EQ(text.size(), 24u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Each test gets its own database holding one CA row, "ops-ca", with a P-256 key. pfx_dir points
// three levels below a temporary directory that does not exist yet, so a test can check whether
// enrollment created it.
class Enrollment : public ::testing::Test {
 protected:
  // database_ is declared before connection_, so it is already built when its url() is read here.
  Enrollment() : connection_(db::Connection::open(database_.url()).value()) {
    test::insert_ca(connection_, test::make_ca("ops-ca", "Ops CA", core::AlgorithmId::EcdsaP256));
    config_.issuing_ca_id = "ops-ca";
    config_.pfx_dir = dir_ / "etc" / "grelk" / "admin-certs";
  }

  // Gives the counts of certificates, users, mappings and roles, separated by spaces and ended by
  // psql's newline, for example "1 1 1 1\n" after one enrollment.
  std::string rows() {
    return database_.psql(
        "SELECT (SELECT count(*) FROM certificates) || ' ' || (SELECT count(*) FROM mtls_users) || ' ' || "
        "(SELECT count(*) FROM mtls_user_cert_mappings) || ' ' || (SELECT count(*) FROM mtls_user_roles)");
  }

  TestDatabase database_;
  db::Connection connection_;
  TempDir dir_;
  BootstrapConfig config_;
};

TEST_F(Enrollment, NonInteractiveRefusesNamesThatAreNoFileNameAndAddressesTheCertificateCannotHold) {
  const AdminIdentity refused[] = {
      {"", "Administrator", "admin@localhost"},       {".", "Administrator", "admin@localhost"},
      {"..", "Administrator", "admin@localhost"},     {"/", "Administrator", "admin@localhost"},
      {"../../tmp/x", "Administrator", "admin@localhost"}, {"ops/x", "Administrator", "admin@localhost"},
      {"ops", "Administrator", "ops@exämple.test"},   {"ops", "Administrator", std::string("ops\0@x.y", 8)},
      {"ops", "Evil\x1b]0;PWNED\x07\x1b[2J", "admin@localhost"}, {"ops", "Administrator", "ops\x1b[2J@x.y"},
  };
  // Each identity fails one rule: a username that cannot be a file name, an address the
  // certificate cannot hold, or a control character in the name or address.
  for (const AdminIdentity& admin : refused) {
    auto enrolled = run_bootstrap_enrollment_non_interactive(connection_, config_, admin);
    EXPECT_FALSE(enrolled) << admin.username << " " << admin.email;
  }
  // The refusals happen before any step runs: no rows are written and not even the first directory
  // under dir_ is created.
  EXPECT_EQ(rows(), "0 0 0 0\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc"));
}

TEST_F(Enrollment, NonInteractiveWritesTheFileIntoNewDirectoriesAndTheRows) {
  std::vector<EnrollmentStep> steps;
  auto credentials = run_bootstrap_enrollment_non_interactive(
      connection_, config_, {"ops", "Ops Person", "admin@localhost"},
      [&](EnrollmentStep step) { steps.push_back(step); });
  ASSERT_TRUE(credentials) << credentials.error().debug();
  // The callback sees the steps in this order, one call each. The key and certificate come before
  // the file, and the rows come last.
  EXPECT_EQ(steps, (std::vector<EnrollmentStep>{EnrollmentStep::KeyPair, EnrollmentStep::Certificate,
                                                EnrollmentStep::PfxFile, EnrollmentStep::UserRows}));
  // The file is named "<username>-admin.pfx" and the parent directories are created as needed.
  EXPECT_EQ(credentials->pfx_path, config_.pfx_dir / "ops-admin.pfx");
  struct stat st {};
  ASSERT_EQ(::stat(credentials->pfx_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rows(), "1 1 1 1\n");
  // The mapping row holds the same fingerprint that is returned to the caller.
  EXPECT_EQ(database_.psql("SELECT cert_fingerprint FROM mtls_user_cert_mappings"), credentials->fingerprint + "\n");
  const std::string password(credentials->pfx_password.data(), credentials->pfx_password.size());
  // openssl opens the file with the generated password. The friendly name is the display name
  // followed by " - GRELK Admin".
  auto opened = run({"openssl", "pkcs12", "-in", credentials->pfx_path.string(), "-passin", "pass:" + password,
                     "-nokeys", "-clcerts"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_THAT(opened.out, HasSubstr("friendlyName: Ops Person - GRELK Admin"));
}

// The certificate row goes with the user rows: no administrator certificate
// is left recorded that no user holds. The file stays, for the next
// enrollment of the name to keep as ".old".
TEST_F(Enrollment, AFailedUserRegistrationLeavesNoRowsButTheFile) {
  // Renaming the table makes the last step, the role rows, fail after the file has been written.
  database_.psql("ALTER TABLE mtls_user_roles RENAME TO mtls_user_roles_elsewhere");
  auto credentials =
      run_bootstrap_enrollment_non_interactive(connection_, config_, {"ops", "Ops Person", "admin@localhost"});
  ASSERT_FALSE(credentials);
  EXPECT_THAT(credentials.error().message(), HasSubstr("mtls_user_roles"));
  EXPECT_EQ(database_.psql("SELECT (SELECT count(*) FROM certificates) || ' ' || (SELECT count(*) FROM mtls_users)"),
            "0 0\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(config_.pfx_dir / "ops-admin.pfx"));
}

}  // namespace
}  // namespace grelk::web
