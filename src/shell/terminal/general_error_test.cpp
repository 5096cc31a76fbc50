#include "shell/terminal/general_error.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

TEST(GeneralError, ReportShowsTheCausesBelowTheMessage) {
  EXPECT_EQ(GeneralError("Unknown operation: ca.sign").report(), "Unknown operation: ca.sign");
  EXPECT_EQ(GeneralError("Failed to read password", {"Broken pipe (os error 32)"}).report(),
            "Failed to read password\n\nCaused by:\n    Broken pipe (os error 32)");
  EXPECT_EQ(GeneralError("outer", {"middle\nsecond line", "inner"}).report(),
            "outer\n\nCaused by:\n"
            "    0: middle\n"
            "       second line\n"
            "    1: inner");
  EXPECT_EQ(GeneralError("one", {"two\nlines"}).report(), "one\n\nCaused by:\n    two\n    lines");
}

}  // namespace
}  // namespace grelk::shell
