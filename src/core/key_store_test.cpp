/*
 * Table-driven check that each KeyStoreError factory gives two texts: a readable message made of a
 * fixed prefix and the argument, and a diagnostic form that names the variant and wraps the
 * argument in quotes.
 */
#include "core/key_store.h"

#include <gtest/gtest.h>

namespace grelk::core {
namespace {

TEST(KeyStoreError, DisplayAndDiagnosticForms) {
  struct Case {
    KeyStoreError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {KeyStoreError::key_not_found("k1"), "Key not found: k1", "KeyNotFound(\"k1\")"},
      {KeyStoreError::key_already_exists("k"), "Key already exists: k", "KeyAlreadyExists(\"k\")"},
      {KeyStoreError::invalid_key_spec("s"), "Invalid key spec: s", "InvalidKeySpec(\"s\")"},
      {KeyStoreError::signing_failed("s"), "Signing failed: s", "SigningFailed(\"s\")"},
      {KeyStoreError::verification_failed("v"), "Verification failed: v", "VerificationFailed(\"v\")"},
      {KeyStoreError::connection_error("down"), "HSM connection error: down", "ConnectionError(\"down\")"},
      {KeyStoreError::authentication_failed("pin"), "Authentication failed: pin", "AuthenticationFailed(\"pin\")"},
      {KeyStoreError::not_supported("x"), "Operation not supported: x", "NotSupported(\"x\")"},
      {KeyStoreError::internal_error("\"q\"\n"), "Internal error: \"q\"\n", "InternalError(\"\\\"q\\\"\\n\")"},
  };
  // The last case shows how the two forms differ: the message keeps the quote marks and the
  // newline as they are, while the diagnostic form writes them as backslash escapes inside its
  // quotes.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace grelk::core
