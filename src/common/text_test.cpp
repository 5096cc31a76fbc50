/*
 * Checks to_utf8_lossy against hand-built byte strings, and checks that it agrees with
 * utf8::is_valid.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "core/encoding/utf8.h"

namespace grelk::common {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    // Ties the two functions together: input counts as valid exactly when the lossy form leaves it
    // unchanged. So "\xE2\x82" (two bytes, one replacement) is invalid, and "caf\xC3\xA9" is
    // valid.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace grelk::common
