// test-labels: e2e
// Option words a shell command does not read in the mode it runs in: each is
// named in a warning on standard error and otherwise ignored, so standard
// output, the error and the exit status are those of the same line without
// them. Words the command reads as options, option values or positional
// words are never named.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

std::string ignored(const std::string& reader, const std::string& quoted_word) {
  return "Warning: " + reader + " ignores option \"" + quoted_word + "\"\n";
}

// A line and the same line without the words a command ignores.
struct Case {
  std::string line;
  std::string plain;     // the same line without the ignored words
  std::string warnings;  // what comes before the plain line's standard error
  bool same_out;         // false where each run makes something new (ids, serials, times)
};

class IgnoredOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = command("ca init -q --cn Root");
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* line : {"cert issue -q --cn a.example", "crl generate root",
                             "ca generate-csr --cn Sub -o sub.csr", "ca sign-csr root sub.csr -o sub.crt"}) {
      auto done = command(line);
      ASSERT_EQ(done.status, 0) << line << "\n" << done.err;
    }
  }

  // One shell line in the scratch directory, standard input not a terminal.
  testing::CommandResult command(const std::string& line) {
    auto result = run_grelk_in(dir_.path(), {"-s", (dir_.path() / "state").string(), "-c", line});
    result.out = without_log_lines(result.out);
    return result;
  }

  // Each line ends as its plain line does, after the warnings.
  void expect_as_plain(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto given = command(c.line);
      auto plain = command(c.plain);
      EXPECT_EQ(given.status, plain.status) << c.line;
      EXPECT_EQ(given.err, c.warnings + plain.err) << c.line;
      if (c.same_out) {
        EXPECT_EQ(given.out, plain.out) << c.line;
      }
    }
  }

  TempDir dir_;
};

TEST_F(IgnoredOptions, AreNamedOnStandardErrorAndChangeNothingElse) {
  expect_as_plain({
      {"ca init -q --bogus x", "ca init -q", ignored("ca init in quick mode", "--bogus"), false},
      {"ca init -q --help", "ca init -q", ignored("ca init in quick mode", "--help"), false},
      {"ca init -h --quick --cn Helped", "ca init --quick --cn Helped", ignored("ca init in quick mode", "-h"), false},
      {"ca init --cn X --org Y", "ca init",
       ignored("the ca init wizard", "--cn") + ignored("the ca init wizard", "--org"), true},
      {"cert issue -q --cn b.example --san c.example", "cert issue -q --cn b.example",
       ignored("cert issue in quick mode", "--san"), false},
      {"cert issue --cn b.example", "cert issue", ignored("the cert issue wizard", "--cn"), true},
      {"cert revoke 001 keyCompromise --admin-pfx missing.pfx --force",
       "cert revoke 001 keyCompromise --admin-pfx missing.pfx", ignored("cert revoke", "--force"), true},
      {"ca list --json", "ca list", ignored("ca list", "--json"), true},
      {"ca list '-\x1b[31m'", "ca list", ignored("ca list", "-\\x1b[31m"), true},
      {"ca show root --json", "ca show root", ignored("ca show", "--json"), true},
      {"cert list --json", "cert list", ignored("cert list", "--json"), true},
      {"cert list --ca root -v", "cert list --ca root", ignored("cert list", "-v"), true},
      {"cert list -v --ca root", "cert list", ignored("cert list", "-v") + ignored("cert list", "--ca"), true},
      {"cert show 001 --pem", "cert show 001", ignored("cert show", "--pem"), true},
      {"cert export 001 --pfx --password pw -o out.pfx --force", "cert export 001 --pfx --password pw -o out.pfx",
       ignored("cert export --pfx", "--force"), true},
      // Without --pfx nothing is written; the password is named as ignored,
      // never shown.
      {"cert export 001 -o srv.pem --password -hunter2", "cert export 001",
       "Warning: nothing was written to srv.pem: -o names the file of --pfx only\n" +
           ignored("cert export without --pfx", "--password"),
       true},
      {"cert export 001 --output srv.pem", "cert export 001",
       "Warning: nothing was written to srv.pem: --output names the file of --pfx only\n", true},
      {"crl generate root --next-update 48 --force", "crl generate root --next-update 48",
       ignored("crl generate", "--force"), false},
      {"crl generate root --force --next-update 48", "crl generate root",
       ignored("crl generate", "--force") + ignored("crl generate", "--next-update"), false},
      {"crl show root --all", "crl show root", ignored("crl show", "--all"), true},
      {"crl export root out.crl --der", "crl export root out.crl", ignored("crl export", "--der"), true},
      {"ca generate-csr --cn Sub2 -o sub2.csr --force", "ca generate-csr --cn Sub3 -o sub3.csr",
       ignored("ca generate-csr", "--force"), false},
      {"ca sign-csr root sub.csr -o again.crt --force", "ca sign-csr root sub.csr -o again.crt",
       ignored("ca sign-csr", "--force"), false},
      {"ca cross-certify root sub.crt --force", "ca cross-certify root sub.crt", ignored("ca cross-certify", "--force"),
       false},
      {"ca import-signed --csr-key none.key --cert none.crt --force",
       "ca import-signed --csr-key none.key --cert none.crt", ignored("ca import-signed", "--force"), true},
      {"backup create --type full --force", "backup create --type full", ignored("backup create", "--force"), false},
      {"backup list --all", "backup list", ignored("backup list", "--all"), true},
      {"security audit --fix", "security audit", ignored("security audit", "--fix"), true},
      {"security harden --user root --group root --check", "security harden --user root --group root",
       ignored("security harden", "--check"), true},
      {"ceremony verify none.json --quiet", "ceremony verify none.json", ignored("ceremony verify", "--quiet"), true},
      {"ceremony approve none.json --key none.pem -v", "ceremony approve none.json --key none.pem",
       ignored("ceremony approve", "-v"), true},
      {"db status postgresql://grelk@127.0.0.1:1/grelk --verbose", "db status postgresql://grelk@127.0.0.1:1/grelk",
       ignored("db status", "--verbose"), true},
      {"status --json", "status", ignored("status", "--json"), true},
      {"version --json", "version", ignored("version", "--json"), true},
      {"help ca --all", "help ca", ignored("help", "--all"), true},
      // Option values, positional words and the options read are never named.
      {"ca init -q --cn --bogus", "ca init -q --cn --bogus", "", false},
      {"cert export 001 --pfx --password -pw -o -out.pfx", "cert export 001 --pfx --password -pw -o -out.pfx", "",
       true},
      {"ca sign-csr root sub.csr --days 30 --no-path-limit -o -signed.crt",
       "ca sign-csr root sub.csr --days 30 --no-path-limit -o -signed.crt", "", false},
      {"cert list --ca -x", "cert list --ca -x", "", true},
      {"crl export root -dash.crl", "crl export root -dash.crl", "", true},
      {"help --all", "help --all", "", true},
  });
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "srv.pem"));
}

// Every command reads a repeated option once: the first occurrence counts
// (the last for the subcommands that scan their words, sign-csr among them),
// and each other one is named on standard error, its value never shown.
TEST_F(IgnoredOptions, RepeatsThatDoNotCountAreNamed) {
  auto repeat = [](const std::string& command, const std::string& which, const std::string& name,
                   const std::string& counts) {
    return "Warning: " + command + " ignores the " + which + " \"" + name + "\" (the " + counts + " counts)\n";
  };
  expect_as_plain({
      {"cert issue -q --cn a.example --cn b.example", "cert issue -q --cn a.example",
       repeat("cert issue", "second", "--cn", "first"), false},
      {"ca init -q --cn A --cn B --algo p384 --algorithm rsa2048", "ca init -q --cn A --algo p384",
       repeat("ca init", "second", "--cn", "first") + repeat("ca init", "second", "--algorithm", "first, \"--algo\","),
       false},
      {"cert list --ca root --ca other", "cert list --ca root", repeat("cert list", "second", "--ca", "first"), true},
      {"crl generate root --next-update 48 --next-update 12", "crl generate root --next-update 48",
       repeat("crl generate", "second", "--next-update", "first"), false},
      {"cert export 001 --pfx --password pw --password -hunter2 -o out.pfx",
       "cert export 001 --pfx --password pw -o out.pfx", repeat("cert export", "second", "--password", "first"), true},
      {"backup create --type ca-only --type full", "backup create --type ca-only",
       repeat("backup create", "second", "--type", "first"), false},
      {"ca sign-csr root sub.csr --days 30 --days 40 -o twice.crt", "ca sign-csr root sub.csr --days 40 -o twice.crt",
       repeat("ca sign-csr", "first", "--days", "second"), false},
      {"ca sign-csr root sub.csr --path-length 1 --no-path-limit -o twice.crt",
       "ca sign-csr root sub.csr --no-path-limit -o twice.crt",
       repeat("ca sign-csr", "first", "--path-length", "second, \"--no-path-limit\","), false},
  });
  // The first --cn is the certificate's.
  auto issued = command("cert issue -q --cn first.example --cn second.example");
  EXPECT_NE(issued.out.find("Issuing tls-server certificate for: first.example\n"), std::string::npos) << issued.out;
}

}  // namespace
}  // namespace grelk::e2e
