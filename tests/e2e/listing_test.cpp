// test-labels: e2e
// `ca list`, `ca show`, `cert list` and `cert show` on the built binary,
// over CAs and certificates the shell made itself.

#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.h"

namespace grelk::e2e {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Builds a state directory holding a root CA, an intermediate under it and two certificates, then
// checks the exact tables and detail views that the list and show commands print, their errors for
// an unknown or missing id, and that read-only commands still work when the state is locked. SetUp
// feeds all four commands to one run on standard input and keeps the CA ids in the order they were
// printed. `command` runs a single line with `-c` against the same state and strips log lines, so
// the comparisons see only the command's own output.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = run_grelk({"-s", state_dir().string()},
                          "ca init -q --cn 'Test Root'\n"
                          "ca init -q --type intermediate --parent root --cn 'Test Issuing CA'\n"
                          "cert issue -q --cn host.example\n"
                          "cert issue -q --cn 'Ops Client With A Rather Long Common Name' --profile tls-client\n");
    ASSERT_EQ(made.status, 0) << made.err;
    // Captures the token after "CA ID:". The assertion below requires that only the two `ca init`
    // runs print this label, so `ids_[0]` is the root and `ids_[1]` the intermediate.
    const std::regex id("CA ID: +(\\S+)");
    for (auto it = std::sregex_iterator(made.out.begin(), made.out.end(), id); it != std::sregex_iterator(); ++it) {
      ids_.push_back((*it)[1]);
    }
    ASSERT_EQ(ids_.size(), 2u) << made.out;
  }

  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  testing::CommandResult command(const std::string& line) {
    auto result = run_grelk({"-s", state_dir().string(), "-c", line});
    // Log lines vary from run to run, so removing them lets the `EXPECT_EQ` checks compare whole
    // outputs.
    result.out = without_log_lines(result.out);
    return result;
  }

  TempDir dir_;
  std::vector<std::string> ids_;  // root, intermediate
};

TEST_F(Listing, CaListAndShow) {
  auto listed = command("ca list");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Sorted by common name; the intermediate's 21-character id pushes its row.
  EXPECT_EQ(listed.out, "\nID              Common Name                    Type         Algorithm      \n" +
                            std::string(75, '-') + "\n" + ids_[1] + " Test Issuing CA               " +
                            " Intermediate ECDSA P-256    \n" + ids_[0] +
                            "   Test Root                      Root         ECDSA P-256    \n\n");

  // The CA is asked for by the word "issuing" rather than by its id, and its details must match
  // those of the intermediate.
  auto shown = command("ca show issuing");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\nCA Details\n==========\nID:            " + ids_[1] +
                                   "\nCommon Name:   Test Issuing CA\nType:          Intermediate\n"
                                   "Algorithm:     ECDSA P-256\nCreated:       "));
  // Both certificates came from it.
  EXPECT_THAT(shown.out, HasSubstr(" UTC\nParent CA:     root\nSerial Counter: 2\n\nCertificate:\n"));
  // The certificate as written in ca.crt, each line indented.
  std::string indented;
  std::istringstream pem(testing::read_file(state_dir() / ids_[1] / "ca.crt"));
  // Each line read from ca.crt loses its last character before it is indented by two spaces,
  // because the expected output omits that character.
  for (std::string line; std::getline(pem, line);) indented += "  " + line.substr(0, line.size() - 1) + "\n";
  // The output is checked by its end and by substrings, since the Created time differs on every
  // run.
  EXPECT_TRUE(shown.out.ends_with("Certificate:\n" + indented + "\n")) << shown.out;

  // An unknown id fails with status 1 and a state error that names the id as given.
  auto unknown = command("ca show nope");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: State error: CA not found: nope\n");
  auto missing = command("ca show");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: Missing argument: CA ID\n");
}

TEST_F(Listing, CertListAndShow) {
  // The header ends in a rule of 80 dashes, and both issued certificates follow it in serial
  // order.
  const std::string header =
      "\nSerial   Subject                        Issuer          Profile      Status    \n" + std::string(80, '-') +
      "\n";
  // Issued by the first CA by common name: the intermediate.
  const std::string rows = "001      host.example                   intermedia...   tls-server   Valid     \n"
                           "002      Ops Client With A Rather ...   intermedia...   tls-client   Valid     \n";
  auto listed = command("cert list");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, header + rows + "\n");
  // Filtering by the intermediate gives the same rows, because both certificates were issued under
  // it.
  EXPECT_EQ(command("cert list --ca " + ids_[1]).out, header + rows + "\n");
  // The root issued nothing, so a message appears instead of an empty table.
  EXPECT_EQ(command("cert list --ca " + ids_[0]).out, "No certificates found.\n");

  auto shown = command("cert show 002");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\nCertificate Details\n===================\nSerial:        002\n"
                                   "Subject CN:    Ops Client With A Rather Long Common Name\n"
                                   "Subject DN:    CN=Ops Client With A Rather Long Common Name,O=GRELK PKI\n"
                                   "Issuer CA:     " + ids_[1] + "\nAlgorithm:     ECDSA P-256\n"
                                   "Profile:       tls-client\nNot Before:    "));
  // The validity times vary, so only the fixed text after them is compared.
  EXPECT_TRUE(shown.out.ends_with(" UTC\n\nStatus:        Valid\n\n")) << shown.out;

  // The serial must match exactly: "2" does not find the certificate stored as "002".
  auto unknown = command("cert show 2");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: State error: Certificate not found: 2\n");
}

// Listing changes nothing, so it passes the lock gate.
TEST_F(Listing, LockedStateStillLists) {
  // An empty CA_LOCKED file is enough to lock the state.
  testing::write_file(state_dir() / "CA_LOCKED", "");
  // Each of these four commands only reads the state, and each must exit 0 despite the lock.
  for (const char* line : {"ca list", "ca show root", "cert list", "cert show 001"}) {
    auto result = command(line);
    EXPECT_EQ(result.status, 0) << line << ": " << result.err;
  }
}

}  // namespace
}  // namespace grelk::e2e
