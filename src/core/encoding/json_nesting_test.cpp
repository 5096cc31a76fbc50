#include "core/encoding/json_nesting.h"

#include <string>

#include <gtest/gtest.h>

namespace grelk::core {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, RefusesOnlyContainersNestedPastTheLimit) {
  const std::size_t limit = kMaxJsonNesting;
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {arrays(limit), false},
      {arrays(limit + 1), true},
      // Objects and arrays count alike.
      {"{\"a\": " + arrays(limit - 1) + "}", false},
      {"{\"a\": " + arrays(limit) + "}", true},
      // Levels closed again do not add up.
      {arrays(limit) + arrays(limit), false},
      // Brackets inside strings, after an escaped quote too, are text.
      {"[\"" + std::string(limit + 1, '[') + "\"]", false},
      {"[\"\\\"" + std::string(limit + 1, '{') + "\"]", false},
      // Stray closing brackets are the parser's to refuse, not a depth.
      {"]][]", false},
      // Cut short: the levels opened so far still count.
      {std::string(limit + 1, '['), true},
  };
  for (const Case& c : cases) EXPECT_EQ(json_nests_too_deep(c.text), c.too_deep) << c.text;
}

}  // namespace
}  // namespace grelk::core
