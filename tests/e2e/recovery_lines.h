#pragma once
// The line the recovery logs for the marker a killed command left, worked
// out from what stands on disk before the next command runs: a test that
// kills a command asserts that the next one says what it found and did.

#include <filesystem>
#include <string>

namespace grelk::e2e {

// The start of the line the next command logs for the marker in
// `state_dir`; empty when there is no marker (no such line is logged).
std::string expected_recovery_line(const std::filesystem::path& state_dir);

// What is wrong with the recovery lines of a command's output, given the
// line expected before it ran: the expected one missing, or a recovery line
// logged where none was expected. Empty when all is well.
std::string recovery_line_fault(const std::string& expected, const std::string& output);

}  // namespace grelk::e2e
