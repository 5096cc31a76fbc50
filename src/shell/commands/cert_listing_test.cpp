#include "shell/commands/cert_listing.h"

#include <gtest/gtest.h>

#include "shell/commands/cert.h"
#include "shell/commands/command_test_support.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;

class CertListing : public test::StateFixture {
 protected:
  test::HandlerRun cert(std::vector<std::string> words) { return run_handler(cmd_cert, std::move(words)); }

  static StoredCertificate record(const std::string& serial, const std::string& common_name,
                                  const std::string& issuer, const std::string& profile = "tls-server") {
    StoredCertificate record;
    record.serial = serial;
    record.subject_cn = common_name;
    record.subject_dn = "CN=" + common_name + ",O=Example,C=US";
    record.issuer_id = issuer;
    record.algorithm = AlgorithmId::EcdsaP384;
    record.profile = profile;
    record.created_at = {1'700'000'000, 500'000'000};  // 2023-11-14 22:13:20.5
    record.not_before = record.created_at;
    record.not_after = {1'731'536'000, 0};  // 2024-11-13 22:13:20
    return record;
  }
  void add(const std::string& serial, const std::string& common_name, const std::string& issuer,
           const std::string& profile = "tls-server") {
    ASSERT_TRUE(state().add_certificate(record(serial, common_name, issuer, profile)));
  }
};

TEST_F(CertListing, EmptyStateListsNothing) {
  auto listed = cert({"list"});
  ASSERT_TRUE(listed.result) << listed.error();
  EXPECT_EQ(listed.out, "No certificates found.\n");
}

TEST_F(CertListing, TableAndIssuerFilter) {
  add("002", std::string(40, 'h'), "root-0a1b2c3d", "tls-client");
  add("001", "host.example", "intermediate-1a2b3c4d");
  add("010", "web", "root-0a1b2c3d", "code-signing");
  ASSERT_TRUE(state().revoke_certificate("010", "keyCompromise"));

  const std::string header =
      "\nSerial   Subject                        Issuer          Profile      Status    \n" + std::string(80, '-') +
      "\n";
  const std::string row_001 = "001      host.example                   intermedia...   tls-server   Valid     \n";
  const std::string row_002 = "002      hhhhhhhhhhhhhhhhhhhhhhhhh...   root-0a1b2c3d   tls-client   Valid     \n";
  const std::string row_010 = "010      web                            root-0a1b2c3d   code-signing REVOKED   \n";

  // Only "--ca <id>" right after "list" filters, by the exact id.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"list"}, header + row_001 + row_002 + row_010 + "\n"},
      {{"list", "--ca"}, header + row_001 + row_002 + row_010 + "\n"},
      {{"list", "foo", "--ca", "root-0a1b2c3d"}, header + row_001 + row_002 + row_010 + "\n"},
      {{"list", "--ca", "root-0a1b2c3d"}, header + row_002 + row_010 + "\n"},
      {{"list", "--ca", "root"}, "No certificates found.\n"},
  };
  for (const Case& c : cases) {
    auto listed = cert(c.words);
    ASSERT_TRUE(listed.result) << listed.error();
    EXPECT_EQ(listed.out, c.out) << ::testing::PrintToString(c.words);
  }
}

TEST_F(CertListing, ShowPrintsTheRecordAndItsRevocation) {
  add("001", "host.example", "root-0a1b2c3d");
  const std::string details =
      "\nCertificate Details\n===================\n"
      "Serial:        001\n"
      "Subject CN:    host.example\n"
      "Subject DN:    CN=host.example,O=Example,C=US\n"
      "Issuer CA:     root-0a1b2c3d\n"
      "Algorithm:     ECDSA P-384\n"
      "Profile:       tls-server\n"
      "Not Before:    2023-11-14 22:13:20 UTC\n"
      "Not After:     2024-11-13 22:13:20 UTC\n"
      "Created:       2023-11-14 22:13:20 UTC\n"
      "\n";
  auto valid = cert({"show", "001"});
  ASSERT_TRUE(valid.result) << valid.error();
  EXPECT_EQ(valid.out, details + "Status:        Valid\n\n");

  ASSERT_TRUE(state().revoke_certificate("001", "superseded"));
  const std::string revoked_at = display_date_time(*state().get_certificate("001").value()->revoked_at);
  auto revoked = cert({"show", "001"});
  ASSERT_TRUE(revoked.result) << revoked.error();
  EXPECT_EQ(revoked.out, details + "Status:        REVOKED\nRevoked At:    " + revoked_at +
                             "\nReason:        superseded\n\n");

  // A hand-edited record, revoked without time or reason.
  StoredCertificate bare = record("002", "bare", "root-0a1b2c3d");
  bare.revoked = true;
  ASSERT_TRUE(state().add_certificate(bare));
  auto shown = cert({"show", "002"});
  ASSERT_TRUE(shown.result);
  EXPECT_TRUE(shown.out.ends_with("Status:        REVOKED\n\n")) << shown.out;
}

TEST_F(CertListing, ShowFailures) {
  add("001", "host.example", "root-0a1b2c3d");
  auto missing = cert({"show"});
  EXPECT_EQ(missing.result.error().kind(), CommandError::Kind::MissingArgument);
  EXPECT_EQ(missing.error(), "Missing argument: serial number");
  // Serials are text: "1" is not "001".
  auto unknown = cert({"show", "1"});
  EXPECT_EQ(unknown.result.error().kind(), CommandError::Kind::State);
  EXPECT_EQ(unknown.error(), "State error: Certificate not found: 1");
}

}  // namespace
}  // namespace grelk::shell
