/*
 * Checks Error's printed forms against fixed strings: each variant's numeric code, message prefix
 * and debug form, the Io variant that carries an operating system error, and the out-of-memory
 * flag, which only restore_out_of_memory sets.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace grelk::common {
namespace {

// Each row checks the numeric code too, since those codes are part of the type's contract.
TEST(CommonError, DisplayAndDiagnosticForms) {
  struct Case {
    Error error;
    int code;
    const char* message;
    const char* debug;
  } cases[] = {
      {Error::json("missing field `files`"), 1, "JSON error: missing field `files`", "Json(\"missing field `files`\")"},
      {Error::backup("b"), 2, "Backup error: b", "Backup(\"b\")"},
      {Error::restore("r"), 3, "Restore error: r", "Restore(\"r\")"},
      {Error::integrity("abc"), 4, "Integrity check failed: abc", "Integrity(\"abc\")"},
      {Error::encryption("e"), 5, "Encryption error: e", "Encryption(\"e\")"},
      {Error::decryption("d"), 6, "Decryption error: d", "Decryption(\"d\")"},
      {Error::key_derivation("k"), 7, "Key derivation error: k", "KeyDerivation(\"k\")"},
      {Error::permission("p"), 8, "Permission error: p", "Permission(\"p\")"},
      {Error::installation("i"), 9, "Installation error: i", "Installation(\"i\")"},
      {Error::configuration("c"), 10, "Configuration error: c", "Configuration(\"c\")"},
      {Error::service("s"), 11, "Service error: s", "Service(\"s\")"},
      {Error::user_group("u"), 12, "User/group error: u", "UserGroup(\"u\")"},
      {Error::other("abc"), 13, "abc", "Other(\"abc\")"},
      {Error::other("say \"hi\"\n"), 13, "say \"hi\"\n", "Other(\"say \\\"hi\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.code) << c.debug;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only an Io error carries a cause.
    EXPECT_FALSE(c.error.cause().has_value());
  }
}

TEST(CommonError, IoWrapsTheOperatingSystemError) {
  Error e = Error::io(IoError(ENOENT));
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(static_cast<int>(e.kind()), 0);
  // ENOENT is error 2 on this platform, and its system wording and number both appear.
  EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  ASSERT_TRUE(e.cause().has_value());
  EXPECT_EQ(e.cause()->code(), ENOENT);
}

// Running out of memory is told by the error, not by its text: one of the
// same words made otherwise is not it, and the printed forms stay a
// Restore error's.
TEST(CommonError, OutOfMemoryIsToldByTheErrorNotItsText) {
  const Error memory = Error::restore_out_of_memory("Out of memory: m");
  const Error same_text = Error::restore("Out of memory: m");
  EXPECT_TRUE(memory.out_of_memory());
  EXPECT_FALSE(same_text.out_of_memory());
  // Even a system out-of-memory error wrapped as Io does not set the flag.
  EXPECT_FALSE(Error::io(IoError(ENOMEM)).out_of_memory());
  EXPECT_EQ(memory.kind(), Error::Kind::Restore);
  // The flag changes neither form, so callers must ask out_of_memory() to tell the two apart.
  EXPECT_EQ(memory.message(), same_text.message());
  EXPECT_EQ(memory.debug(), same_text.debug());
}

}  // namespace
}  // namespace grelk::common
