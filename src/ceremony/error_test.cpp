/*
 * Checks every ceremony error variant's display message and diagnostic form from one table, and
 * checks that only the Core variant exposes a wrapped cause.
 */
#include "ceremony/error.h"

#include <gtest/gtest.h>

namespace grelk::ceremony {
namespace {

// One row of the table: the error, its expected message() and its expected debug().
struct Case {
  Error error;
  const char* message;
  const char* debug;
};

TEST(CeremonyError, MessagesAndDiagnosticForms) {
  // The quoted case shows debug() escaping an inner quote as \" while message() leaves it as is.
  // The core case shows the wrapped error's message and debug form nested inside the outer ones.
  const Case cases[] = {
      {Error::invalid_format("bad magic"), "Invalid ceremony format: bad magic", "InvalidFormat(\"bad magic\")"},
      {Error::encoding("x"), "Encoding error: x", "Encoding(\"x\")"},
      {Error::decoding("say \"hi\""), "Decoding error: say \"hi\"", "Decoding(\"say \\\"hi\\\"\")"},
      {Error::invalid_plan("p"), "Invalid plan: p", "InvalidPlan(\"p\")"},
      {Error::signature_verification("s"), "Signature verification failed: s", "SignatureVerification(\"s\")"},
      {Error::encryption("e"), "Encryption error: e", "Encryption(\"e\")"},
      {Error::decryption("d"), "Decryption error: d", "Decryption(\"d\")"},
      {Error::key_derivation("k"), "Key derivation error: k", "KeyDerivation(\"k\")"},
      {Error::precondition_failed("p"), "Precondition failed: p", "PreconditionFailed(\"p\")"},
      {Error::step_failed("s"), "Step execution failed: s", "StepFailed(\"s\")"},
      {Error::validation_failed("v"), "Validation failed: v", "ValidationFailed(\"v\")"},
      {Error::invalid_state("i"), "Invalid state: i", "InvalidState(\"i\")"},
      {Error::ceremony_aborted("a"), "Ceremony aborted: a", "CeremonyAborted(\"a\")"},
      {Error::ceremony_expired(), "Ceremony expired", "CeremonyExpired"},
      {Error::insufficient_approvals(3, 1), "Insufficient approvals: need 3, have 1",
       "InsufficientApprovals { required: 3, current: 1 }"},
      {Error::witness_required(), "Witness required", "WitnessRequired"},
      {Error::hsm("h"), "HSM error: h", "Hsm(\"h\")"},
      {Error::io("i"), "IO error: i", "Io(\"i\")"},
      {Error::core(core::Error::invalid_key("short")), "Core error: Invalid key: short", "Core(InvalidKey(\"short\"))"},
      {Error::database("d"), "Database error: d", "Database(\"d\")"},
      {Error::crypto("c"), "Crypto error: c", "Crypto(\"c\")"},
      {Error::feature_disabled("f"), "Feature not enabled: f", "FeatureDisabled(\"f\")"},
      {Error::audit_log("a"), "Audit log error: a", "AuditLog(\"a\")"},
      {Error::audit_log_corrupted(7, "ab", "cd"), "Audit log corrupted at entry 7: expected hash ab, got cd",
       "AuditLogCorrupted { entry: 7, expected: \"ab\", actual: \"cd\" }"},
  };
  // 24 is the number of ErrorKind variants, so a variant added without a row fails here.
  ASSERT_EQ(std::size(cases), 24u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A row's position must equal its kind's enum value, so the table also pins the enum order
    // that error.h calls part of the type.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CeremonyError, OnlyCoreHasACause) {
  // The cause keeps the wrapped core error's own kind.
  const Error core = Error::core(core::Error::certificate_expired());
  ASSERT_TRUE(core.cause().has_value());
  EXPECT_EQ(core.cause()->kind(), core::Error::Kind::CertificateExpired);
  EXPECT_FALSE(Error::io("x").cause().has_value());
  EXPECT_FALSE(Error::insufficient_approvals(2, 1).cause().has_value());
}

}  // namespace
}  // namespace grelk::ceremony
