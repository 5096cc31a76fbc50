/*
 * Checks the basicConstraints bytes for each combination of the CA flag and path length, and that
 * critical() follows the flag.
 */
#include "core/cert/extensions/basic_constraints.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(BasicConstraints, Values) {
  struct Case {
    BasicConstraints value;
    const char* hex;
  } cases[] = {
      {{true, 0}, "30 06 01 01 ff 02 01 00"},
      {{true, std::nullopt}, "30 03 01 01 ff"},
      {{false, std::nullopt}, "30 00"},
      {{true, 200}, "30 07 01 01 ff 02 02 00 c8"},
      {{true, 127}, "30 06 01 01 ff 02 01 7f"},
      {{false, 5}, "30 03 02 01 05"},  // a path length is written even without the CA flag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.value.to_der()), to_hex(from_hex(c.hex))) << c.hex;
    EXPECT_EQ(c.value.critical(), c.value.ca) << c.hex;
  }
}

}  // namespace
}  // namespace grelk::core
