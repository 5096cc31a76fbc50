/*
 * Checks member_path_components against a table of paths, each paired with the components it must
 * yield, or with nothing when it must be refused.
 */
#include "common/member_path.h"

#include <gtest/gtest.h>

namespace grelk::common {
namespace {

TEST(MemberPath, SplitsRelativePathsAndRefusesClimbingOutOrANul) {
  using Parts = std::vector<std::string>;
  const struct {
    std::string_view path;
    std::optional<Parts> parts;
  } cases[] = {
      {"state.json", Parts{"state.json"}},
      {"certs/001/cert.key", Parts{"certs", "001", "cert.key"}},
      {"./certs//001/", Parts{"certs", "001"}},
      {"", Parts{}},
      {".", Parts{}},
      {"...", Parts{"..."}},
      {"..a/b..", Parts{"..a", "b.."}},
      {"/etc/passwd", std::nullopt},
      {"..", std::nullopt},
      {"certs/../../x", std::nullopt},
      {"certs/..", std::nullopt},
      // Cut at the NUL, these would be other names than the ones checked.
      {std::string_view("state.json\0x", 12), std::nullopt},
      {std::string_view("ca/ca.key\0", 10), std::nullopt},
      {std::string_view("\0", 1), std::nullopt},
  };
  // EXPECT_EQ compares the optionals whole, so an empty list ("" or ".") differs from a refusal
  // (".."); streaming the path names the failing case.
  for (const auto& c : cases) EXPECT_EQ(member_path_components(c.path), c.parts) << c.path;
}

}  // namespace
}  // namespace grelk::common
