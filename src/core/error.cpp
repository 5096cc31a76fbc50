/*
 * Holds Error's per-kind display rows and the two kinds that carry more than one text.
 * AlgorithmMismatch keeps the expected algorithm as text() and the actual one in got_. Io keeps
 * the wrapped IoError in io_. own_message and own_debug render those two kinds and return nothing
 * for every other kind.
 */
#include "core/error.h"

namespace grelk::core {

// The 26 rows stand in ErrorKind's order, one per kind. The rows marked true are kinds whose
// factories take no text, and their texts have no trailing ": ".
const VariantText Error::kVariants[] = {
    {"KeyGeneration", "Key generation failed: "},
    {"InvalidKey", "Invalid key: "},
    {"InvalidSignature", "Invalid signature: "},
    {"SigningError", "Signing error: "},
    {"RandomError", "Random number generation error: "},
    {"Encoding", "Encoding error: "},
    {"Decoding", "Decoding error: "},
    {"InvalidCsr", "Invalid CSR: "},
    {"InvalidCertificate", "Invalid certificate: "},
    {"CaNotInitialized", "CA not initialized", true},
    {"CaAlreadyInitialized", "CA already initialized", true},
    {"CertificateExpired", "Certificate expired", true},
    {"CertificateNotYetValid", "Certificate not yet valid", true},
    {"CertificateRevoked", "Certificate revoked", true},
    {"AlgorithmMismatch", "Algorithm mismatch: "},
    {"UnsupportedAlgorithm", "Unsupported algorithm: "},
    {"PolicyViolation", "Policy violation: "},
    {"Storage", "Storage error: "},
    {"SerialExhausted", "Serial number exhausted", true},
    {"Extension", "Extension error: "},
    {"NameConstraint", "Name constraint violation: "},
    {"PathLengthExceeded", "Path length exceeded", true},
    {"FipsViolation", "FIPS 140-3 violation: "},
    {"Io", "IO error: "},
    {"Der", "DER error: "},
    {"OutOfMemory", "Out of memory", true},
};

Error Error::algorithm_mismatch(std::string expected, std::string got) {
  Error e(Kind::AlgorithmMismatch, std::move(expected));
  e.got_ = std::move(got);
  return e;
}

Error Error::io(IoError error) {
  Error e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::optional<std::string> Error::own_message() const {
  // For example, expected "ed25519" and got "rsa" read as "expected ed25519, got rsa".
  if (kind() == Kind::AlgorithmMismatch) return "expected " + text() + ", got " + got_;
  if (io_) return io_->message();
  return std::nullopt;
}

std::optional<std::string> Error::own_debug() const {
  if (kind() == Kind::AlgorithmMismatch) {
    return "AlgorithmMismatch { expected: " + debug_quote(text()) + ", got: " + debug_quote(got_) + " }";
  }
  // The debug form of an Io error is the IoError's own debug text, passed through named().
  if (io_) return named(io_->debug());
  return std::nullopt;
}

}  // namespace grelk::core
