// test-labels: e2e
// Output files that cannot be written, made to fail for real (a path below
// a regular file): the error names the path, a key or PKCS#12 file as an
// owner-only file the command could not create. Input files that cannot be
// read or do not hold what the command reads: the error names the file
// before the reason in the same way. And the archive path that `backup
// create` reports for a bare file name given with -o.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

class UnwritableOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* line : {"ca init -q --cn Root", "cert issue -q --cn a.example", "crl generate root",
                             "ca generate-csr --cn Sub -o sub.csr", "ca sign-csr root sub.csr -o sub.crt"}) {
      auto done = command(line);
      ASSERT_EQ(done.status, 0) << line << "\n" << done.err;
    }
    testing::write_file(dir_.path() / "plain-file", "not a directory");
  }

  // One shell line in the scratch directory.
  testing::CommandResult command(const std::string& line) {
    auto result = run_grelk_in(dir_.path(), {"-s", (dir_.path() / "state").string(), "-c", line});
    result.out = without_log_lines(result.out);
    return result;
  }

  TempDir dir_;
};

TEST_F(UnwritableOutputs, TheErrorNamesThePath) {
  const std::string not_a_directory = ": Not a directory (os error 20)\n";
  const std::string sensitive = "Error: Security error: Permission error: Failed to create sensitive file ";
  const std::string public_file = "Error: IO error: Failed to write ";
  const std::pair<std::string, std::string> cases[] = {
      {"cert export 001 --pfx -o plain-file/out.pfx", sensitive + "plain-file/out.pfx" + not_a_directory},
      {"ca generate-csr --cn Other -o plain-file/other.csr", sensitive + "plain-file/other.key" + not_a_directory},
      {"crl export root plain-file/root.crl", public_file + "plain-file/root.crl" + not_a_directory},
      {"ca sign-csr root sub.csr -o plain-file/sub.crt", public_file + "plain-file/sub.crt" + not_a_directory},
      // No longer a path than sub.crt allows: nothing to warn about first.
      {"ca cross-certify root sub.crt --path-length 0 --output plain-file/cross.crt",
       public_file + "plain-file/cross.crt" + not_a_directory},
  };
  for (const auto& [line, error] : cases) {
    auto result = command(line);
    EXPECT_EQ(result.status, 1) << line;
    EXPECT_EQ(result.err, error) << line;
  }
}

TEST_F(UnwritableOutputs, ReadErrorsNameTheFileToo) {
  // Not a request: a DER value whose length runs past the end.
  testing::write_file(dir_.path() / "junk.crl", std::string_view("\x30\x82\x01\x00", 4));
  std::filesystem::create_directory(dir_.path() / "a-directory");
  std::filesystem::create_directory(dir_.path() / "dir\x1b[2J");
  const std::string missing = ": No such file or directory (os error 2)\n";
  const std::pair<std::string, std::string> cases[] = {
      {"crl import root /nonexistent/x.crl", "Error: IO error: Failed to read /nonexistent/x.crl" + missing},
      {"crl import root a-directory", "Error: IO error: Failed to read a-directory: Is a directory (os error 21)\n"},
      {"ca import-signed --csr-key /nonexistent/x.key --cert sub.crt",
       "Error: IO error: Failed to read /nonexistent/x.key" + missing},
      {"ca import-signed --csr-key sub.key --cert /nonexistent/x.crt",
       "Error: IO error: Failed to read /nonexistent/x.crt" + missing},
      {"ca sign-csr root junk.crl",
       "Error: Invalid argument: Failed to sign CSR: Invalid CSR in junk.crl: length out of bounds at DER byte 1\n"},
      {"ca cross-certify root junk.crl",
       "Error: Invalid argument: Failed to cross-certify: Decoding error in junk.crl: length out of bounds at DER "
       "byte 1\n"},
      {"ca sign-csr root 'dir\x1b[2J'", "Error: IO error: Failed to read dir\\x1b[2J: Is a directory (os error 21)\n"},
  };
  for (const auto& [line, error] : cases) {
    auto result = command(line);
    EXPECT_EQ(result.status, 1) << line;
    EXPECT_EQ(result.err, error) << line;
  }
}

TEST_F(UnwritableOutputs, BackupNamesItsArchiveAsTheDirectoryWasGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"backup create -o bare-name", "\nFile: grelk_backup_full_\\d{8}_\\d{6}\\.tar\\.gz\n"},
      {"backup create -o ./dotted-name", "\nFile: \\./grelk_backup_full_\\d{8}_\\d{6}\\.tar\\.gz\n"},
  };
  for (const auto& [line, file_line] : cases) {
    auto created = command(line);
    ASSERT_EQ(created.status, 0) << created.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(created.out, found, std::regex(file_line))) << created.out;
    const std::string name = found.str().substr(found.str().find("grelk_backup_"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / name.substr(0, name.size() - 1))) << name;
  }
}

}  // namespace
}  // namespace grelk::e2e
