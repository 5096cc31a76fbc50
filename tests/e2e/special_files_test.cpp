// test-labels: e2e
// Files that are not what they seem. Input files named on a shell line that
// are not regular files: a device without end and a FIFO nobody writes to
// are refused at once, instead of reading until memory runs out or waiting
// forever. Standard output on a full device: the lost output is a failure.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

struct Case {
  const char* name;
  const char* line;  // {} stands for the input path
  const char* expected;
};

constexpr Case kCases[] = {
    {"crl import", "crl import root {}", "Error: IO error: Not a regular file: "},
    {"cert revoke", "cert revoke 001 superseded --admin-pfx {}",
     "Error: Invalid argument: Authentication error: Failed to parse PFX: Not a regular file: "},
};

std::string with_path(std::string line, const std::string& path) {
  return line.replace(line.find("{}"), 2, path);
}

TEST(SpecialInputFiles, ADeviceOrFifoIsRefusedWithoutReadingIt) {
  TempDir dir;
  const std::string state = (dir / "state").string();
  ASSERT_EQ(run_grelk({"-s", state, "-c", "ca init -q"}).status, 0);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const Case& c : kCases) {
    for (const std::string& path : {std::string("/dev/zero"), fifo}) {
      SCOPED_TRACE(std::string(c.name) + " " + path);
      auto result = run_grelk({"-s", state, "-c", with_path(c.line, path)}, "", {"GRELK_ADMIN_PASSWORD=pw"});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, c.expected + path + "\n");
    }
  }
}

TEST(StandardOutput, OutputThatCannotBeWrittenFailsTheCommand) {
  TempDir dir;
  const std::string state = (dir / "state").string();
  ASSERT_EQ(run_grelk({"-s", state, "-c", "ca init -q"}).status, 0);
  auto result = testing::run_shell("exec " + shell_quote(testing::shell_binary().string()) + " -s " +
                                   shell_quote(state) + " -c 'crl show root' >/dev/full");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: IO error: failed to write standard output\n");
  // A failing command keeps its own message.
  auto failed = testing::run_shell("exec " + shell_quote(testing::shell_binary().string()) + " -s " +
                                   shell_quote(state) + " -c 'crl show' >/dev/full");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: Missing argument: CA ID\n");
}

}  // namespace
}  // namespace grelk::e2e
