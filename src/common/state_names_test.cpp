/*
 * Tests which strings count as one plain entry name, and the error text check_entry_name gives for
 * the rest.
 */
#include "common/state_names.h"

#include <string>

#include <gtest/gtest.h>

namespace grelk::common {
namespace {

TEST(StateNames, OnlyOnePlainEntryOfADirectoryIsAName) {
  // Cases with a NUL give their length explicitly, because a literal read as a C string would end
  // at the NUL and drop the byte under test.
  struct Case {
    std::string name;
    bool entry;
  } cases[] = {
      {"root-3f9a1c2e", true},
      {"001", true},
      {"imported-20260101-120000", true},
      {"..x", true},
      {".hidden", true},
      {"a b\x1b", true},  // a file system takes these bytes; printers escape them
      {"", false},
      {".", false},
      {"..", false},
      {"../outside", false},
      {"/abs", false},
      {"a/", false},
      {"a/b", false},
      {std::string("ca.key\0", 7), false},
      {std::string("a\0/../x", 7), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_entry_name(c.name), c.entry) << c.name;

  EXPECT_EQ(check_entry_name("CA id", "../outside").error().message(),
            "Permission error: CA id \"../outside\" is not one plain directory name");
  // debug_quote shows the NUL byte as \0 in the message.
  EXPECT_EQ(check_entry_name("certificate serial", std::string("1\0", 2)).error().message(),
            "Permission error: certificate serial \"1\\0\" is not one plain directory name");
}

}  // namespace
}  // namespace grelk::common
