#include "core/error.h"

#include "core/debug_text.h"

namespace grelk::core {
namespace {

struct VariantText {
  const char* name;
  const char* prefix;  // display text before the carried text; whole text of unit variants
};

// Indexed by Kind.
constexpr VariantText kTexts[] = {
    {"KeyGeneration", "Key generation failed: "},
    {"InvalidKey", "Invalid key: "},
    {"InvalidSignature", "Invalid signature: "},
    {"SigningError", "Signing error: "},
    {"RandomError", "Random number generation error: "},
    {"Encoding", "Encoding error: "},
    {"Decoding", "Decoding error: "},
    {"InvalidCsr", "Invalid CSR: "},
    {"InvalidCertificate", "Invalid certificate: "},
    {"CaNotInitialized", "CA not initialized"},
    {"CaAlreadyInitialized", "CA already initialized"},
    {"CertificateExpired", "Certificate expired"},
    {"CertificateNotYetValid", "Certificate not yet valid"},
    {"CertificateRevoked", "Certificate revoked"},
    {"AlgorithmMismatch", "Algorithm mismatch: "},
    {"UnsupportedAlgorithm", "Unsupported algorithm: "},
    {"PolicyViolation", "Policy violation: "},
    {"Storage", "Storage error: "},
    {"SerialExhausted", "Serial number exhausted"},
    {"Extension", "Extension error: "},
    {"NameConstraint", "Name constraint violation: "},
    {"PathLengthExceeded", "Path length exceeded"},
    {"FipsViolation", "FIPS 140-3 violation: "},
    {"Io", "IO error: "},
    {"Der", "DER error: "},
};

bool is_unit(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::CaNotInitialized:
    case Error::Kind::CaAlreadyInitialized:
    case Error::Kind::CertificateExpired:
    case Error::Kind::CertificateNotYetValid:
    case Error::Kind::CertificateRevoked:
    case Error::Kind::SerialExhausted:
    case Error::Kind::PathLengthExceeded:
      return true;
    default:
      return false;
  }
}

}  // namespace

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

std::string Error::message() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  if (is_unit(kind_)) return t.prefix;
  if (kind_ == Kind::AlgorithmMismatch) return "Algorithm mismatch: expected " + text_ + ", got " + got_;
  if (kind_ == Kind::Io) return t.prefix + io_->message();
  return t.prefix + text_;
}

std::string Error::debug() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  if (is_unit(kind_)) return t.name;
  if (kind_ == Kind::AlgorithmMismatch) {
    return "AlgorithmMismatch { expected: " + debug_quote(text_) + ", got: " + debug_quote(got_) + " }";
  }
  if (kind_ == Kind::Io) return "Io(" + io_->debug() + ")";
  return std::string(t.name) + "(" + debug_quote(text_) + ")";
}

}  // namespace grelk::core
