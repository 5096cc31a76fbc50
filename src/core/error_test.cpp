/*
 * Tests the error type's two text forms and the Result helpers that pass errors up. A table pairs
 * each Error factory with its user message and its diagnostic form, and none of those errors
 * carries a cause. The I/O case wraps an IoError and keeps it as its cause. half and quarter chain
 * two fallible steps through GRELK_TRY, so the first odd value ends quarter with that step's
 * error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/result.h"

namespace grelk::core {
namespace {

TEST(CoreError, DisplayAndDiagnosticForms) {
  // message is the display text and debug the diagnostic one; the Der row shows that only debug
  // escapes the quotes and the line feed, while message keeps them raw.
  struct Case {
    Error error;
    const char* message;
    const char* debug;
  } cases[] = {
      {Error::key_generation("x"), "Key generation failed: x", "KeyGeneration(\"x\")"},
      {Error::invalid_key("k"), "Invalid key: k", "InvalidKey(\"k\")"},
      {Error::invalid_signature("s"), "Invalid signature: s", "InvalidSignature(\"s\")"},
      {Error::signing_error("s"), "Signing error: s", "SigningError(\"s\")"},
      {Error::random_error("r"), "Random number generation error: r", "RandomError(\"r\")"},
      {Error::encoding("e"), "Encoding error: e", "Encoding(\"e\")"},
      {Error::decoding("d"), "Decoding error: d", "Decoding(\"d\")"},
      {Error::invalid_csr("c"), "Invalid CSR: c", "InvalidCsr(\"c\")"},
      {Error::invalid_certificate("c"), "Invalid certificate: c", "InvalidCertificate(\"c\")"},
      {Error::ca_not_initialized(), "CA not initialized", "CaNotInitialized"},
      {Error::ca_already_initialized(), "CA already initialized", "CaAlreadyInitialized"},
      {Error::certificate_expired(), "Certificate expired", "CertificateExpired"},
      {Error::certificate_not_yet_valid(), "Certificate not yet valid", "CertificateNotYetValid"},
      {Error::certificate_revoked(), "Certificate revoked", "CertificateRevoked"},
      {Error::algorithm_mismatch("RSA-2048", "Ed25519"), "Algorithm mismatch: expected RSA-2048, got Ed25519",
       "AlgorithmMismatch { expected: \"RSA-2048\", got: \"Ed25519\" }"},
      {Error::unsupported_algorithm("u"), "Unsupported algorithm: u", "UnsupportedAlgorithm(\"u\")"},
      {Error::policy_violation("p"), "Policy violation: p", "PolicyViolation(\"p\")"},
      {Error::storage("s"), "Storage error: s", "Storage(\"s\")"},
      {Error::serial_exhausted(), "Serial number exhausted", "SerialExhausted"},
      {Error::extension("e"), "Extension error: e", "Extension(\"e\")"},
      {Error::name_constraint("n"), "Name constraint violation: n", "NameConstraint(\"n\")"},
      {Error::path_length_exceeded(), "Path length exceeded", "PathLengthExceeded"},
      {Error::fips_violation("f"), "FIPS 140-3 violation: f", "FipsViolation(\"f\")"},
      {Error::der("bad \"tag\"\n"), "DER error: bad \"tag\"\n", "Der(\"bad \\\"tag\\\"\\n\")"},
      {Error::out_of_memory(), "Out of memory", "OutOfMemory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The streamed debug text names the failing row, since a loop's failure line alone would not.
    EXPECT_FALSE(c.error.cause().has_value()) << c.debug;
  }
}

TEST(CoreError, IoWrapsItsCause) {
  Error e = Error::io(IoError(ENOENT));
  // ENOENT is errno 2: the message is strerror's text with the code appended, and debug nests
  // IoError's own diagnostic form inside Io(...).
  EXPECT_EQ(e.message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  // ASSERT rather than EXPECT, so the dereference below is never reached on an empty cause.
  ASSERT_TRUE(e.cause().has_value());
  EXPECT_EQ(e.cause()->code(), ENOENT);
}

Result<int, Error> half(int v) {
  if (v % 2) return unexpected(Error::invalid_key("odd"));
  return v / 2;
}

Result<int, Error> quarter(int v) {
  // GRELK_TRY yields the value on success; on failure it returns the error from quarter at once,
  // so the second call is skipped.
  int h = GRELK_TRY(half(v));
  return GRELK_TRY(half(h));
}

TEST(ResultType, PropagatesErrors) {
  // 8 halves to 4, then to 2; both steps succeed.
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and 3 is odd, so the second step fails and its "odd" error is what quarter
  // returns.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid key: odd");
  // A default-built Result<void, Error> counts as success.
  Result<void, Error> ok;
  EXPECT_TRUE(ok);
  Result<void, Error> bad = unexpected(Error::serial_exhausted());
  EXPECT_EQ(bad.error().kind(), Error::Kind::SerialExhausted);
}

}  // namespace
}  // namespace grelk::core
