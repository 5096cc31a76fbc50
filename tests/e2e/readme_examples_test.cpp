// test-labels: e2e
// The README's first block of examples under "Using it" runs as written,
// line after line, as when pasted into a shell at the top of a fresh
// checkout: each line builds on what the ones before it made (the CA, the
// serials, the files). Here the checkout is an empty directory whose
// scripts/run is the built binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

// The first fenced block after the heading, without its fences.
std::string first_block_after(const std::string& text, const std::string& heading) {
  const std::size_t section = text.find("\n" + heading + "\n");
  if (section == std::string::npos) return "";
  const std::size_t open = text.find("\n```\n", section);
  if (open == std::string::npos) return "";
  const std::size_t close = text.find("\n```\n", open + 4);
  if (close == std::string::npos) return "";
  return text.substr(open + 5, close + 1 - (open + 5));
}

TEST(ReadmeExamples, TheFirstBlockOfUsingItRunsInOrderInAnEmptyDirectory) {
  const std::string block =
      first_block_after(testing::read_file(std::filesystem::path(GRELK_SOURCE_DIR) / "README.md"), "## Using it");
  ASSERT_NE(block, "");

  TempDir dir;
  std::filesystem::create_directories(dir / "scripts");
  std::filesystem::create_symlink(testing::shell_binary(), dir / "scripts" / "run");
  testing::write_file(dir / "examples.sh", block);
  // -e stops at the first line that fails, -x shows which it was.
  auto result = testing::run({"env", "-C", dir.path().string(), "-u", "GRELK_LOG", "-u", "DATABASE_URL", "-u",
                              "GRELK_PFX_PASSWORD", "-u", "GRELK_ADMIN_PASSWORD", "-u", "CLICOLOR_FORCE",
                              "NO_COLOR=1", "bash", "-e", "-x", "examples.sh"});
  EXPECT_EQ(result.status, 0) << block << "\n" << result.err;
}

}  // namespace
}  // namespace grelk::e2e
