/*
 * Tests `ca list` and `ca show` through the cmd_ca dispatcher and compares what they print with
 * exact expected text. The fixture's add stores a StoredCa record directly, with fixed created and
 * expiry times, serial counter 12, and an optional certificate and parent. Because those fields
 * are fixed, whole tables and detail blocks can be written out literally.
 */
#include "shell/commands/ca_listing.h"

#include <gtest/gtest.h>

#include "shell/commands/ca.h"
#include "shell/commands/command_test_support.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;

class CaListing : public test::StateFixture {
 protected:
  // The words begin with the subcommand, as cmd_ca receives them after `ca`.
  test::HandlerRun ca(std::vector<std::string> words) { return run_handler(cmd_ca, std::move(words)); }

  void add(const std::string& id, const std::string& common_name, CaType type, AlgorithmId algorithm,
           std::optional<std::string> certificate_pem = std::nullopt, std::optional<std::string> parent = {}) {
    StoredCa record;
    record.id = id;
    record.common_name = common_name;
    record.ca_type = type;
    record.algorithm = algorithm;
    // The nonzero fraction is there so that the expected text, which shows whole seconds, proves
    // that the display drops it.
    record.created_at = {1'700'000'000, 123'000'000};  // 2023-11-14 22:13:20.123
    record.expires_at = {2'331'072'000, 0};            // 2043-11-14 00:00:00
    record.parent_id = std::move(parent);
    // Shown as "Serial Counter: 12" in every detail block.
    record.serial_counter = 12;
    record.certificate_pem = std::move(certificate_pem);
    ASSERT_TRUE(state().add_ca(record));
  }
};

TEST_F(CaListing, EmptyStateListsNothing) {
  auto listed = ca({"list"});
  ASSERT_TRUE(listed.result) << listed.error();
  EXPECT_EQ(listed.out, "No CAs found.\n");
}

// Rows follow the byte order of the common names, so capitals sort before lower case: "Issuing",
// "Zeta Root", then the a, x and y names. The 21-character id overflows its 15-wide cell.
TEST_F(CaListing, TableSortedByCommonNameWithPaddedAndShortenedCells) {
  const std::string forty(40, 'x');
  const std::string twenty_eight(28, 'y');
  add("root-0a1b2c3d", "Zeta Root", CaType::Root, AlgorithmId::EcdsaP256);
  add("intermediate-1a2b3c4d", "Issuing", CaType::Intermediate, AlgorithmId::Rsa4096Pss);
  add("software-99", forty, CaType::Software, AlgorithmId::Ed25519);
  // Exactly 28 characters fill the budget and are shown without an ellipsis.
  add("root-2", twenty_eight, CaType::Root, AlgorithmId::EcdsaP384);
  // 25 bytes would end inside "é" (bytes 25 and 26): the cut comes before it.
  add("root-3", std::string(24, 'a') + "\xC3\xA9" + "bcdef", CaType::Root, AlgorithmId::Rsa2048);

  // Words after "list" are ignored, and the table prints as usual.
  auto listed = ca({"list", "ignored", "words"});
  ASSERT_TRUE(listed.result) << listed.error();
  EXPECT_EQ(listed.out,
            "\n"
            "ID              Common Name                    Type         Algorithm      \n" +
                std::string(75, '-') +
                "\n"
                "intermediate-1a2b3c4d Issuing                        Intermediate RSA-4096-PSS   \n"
                "root-0a1b2c3d   Zeta Root                      Root         ECDSA P-256    \n"
                "root-3          aaaaaaaaaaaaaaaaaaaaaaaa...    Root         RSA-2048       \n"
                "software-99     xxxxxxxxxxxxxxxxxxxxxxxxx...   Software     Ed25519        \n"
                "root-2          yyyyyyyyyyyyyyyyyyyyyyyyyyyy   Root         ECDSA P-384    \n"
                "\n");
}

TEST_F(CaListing, ShowPrintsTheRecordAndTheIndentedCertificate) {
  // The PEM uses CRLF line ends, but the expected block has LF and a two-space indent.
  add("root-0a1b2c3d", "Example Root", CaType::Root, AlgorithmId::EcdsaP256,
      "-----BEGIN CERTIFICATE-----\r\nQUJD\r\n-----END CERTIFICATE-----\r\n");
  // The parent "root" is stored as plain text and must appear unchanged, not resolved to the
  // root's id.
  add("intermediate-1a2b3c4d", "Example Issuing", CaType::Intermediate, AlgorithmId::Rsa3072, std::nullopt, "root");

  // An alias in any case, and words after the id are ignored.
  auto root = ca({"show", "ROOT", "extra"});
  ASSERT_TRUE(root.result) << root.error();
  EXPECT_EQ(root.out,
            "\nCA Details\n==========\n"
            "ID:            root-0a1b2c3d\n"
            "Common Name:   Example Root\n"
            "Type:          Root\n"
            "Algorithm:     ECDSA P-256\n"
            "Created:       2023-11-14 22:13:20 UTC\n"
            "Expires:       2043-11-14 00:00:00 UTC\n"
            "Serial Counter: 12\n"
            "\n"
            "Certificate:\n"
            "  -----BEGIN CERTIFICATE-----\n"
            "  QUJD\n"
            "  -----END CERTIFICATE-----\n"
            "\n");

  // No certificate: no block; a parent: its line, as recorded.
  auto issuing = ca({"show", "intermediate-1a2b3c4d"});
  ASSERT_TRUE(issuing.result) << issuing.error();
  EXPECT_EQ(issuing.out,
            "\nCA Details\n==========\n"
            "ID:            intermediate-1a2b3c4d\n"
            "Common Name:   Example Issuing\n"
            "Type:          Intermediate\n"
            "Algorithm:     RSA-3072\n"
            "Created:       2023-11-14 22:13:20 UTC\n"
            "Expires:       2043-11-14 00:00:00 UTC\n"
            "Parent CA:     root\n"
            "Serial Counter: 12\n"
            "\n");
}

// Failures return typed errors and print nothing to standard output.
TEST_F(CaListing, ShowFailures) {
  add("root-0a1b2c3d", "Example Root", CaType::Root, AlgorithmId::EcdsaP256);
  auto missing = ca({"show"});
  EXPECT_EQ(missing.result.error().kind(), CommandError::Kind::MissingArgument);
  EXPECT_EQ(missing.error(), "Missing argument: CA ID");
  // Aliases match in any case, but an id must match exactly, so the upper-case hex is not found.
  auto unknown = ca({"show", "root-0A1B2C3D"});
  EXPECT_EQ(unknown.result.error().kind(), CommandError::Kind::State);
  EXPECT_EQ(unknown.error(), "State error: CA not found: root-0A1B2C3D");
  EXPECT_EQ(missing.out + unknown.out, "");
}

}  // namespace
}  // namespace grelk::shell
