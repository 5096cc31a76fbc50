#pragma once
// The structural check of a ceremony file: its format version, whether its
// signer is trusted, whether it holds enough approvals and the roles asked
// for, and warnings about approvals dated in the future and old files. No
// signature is verified and nothing is decrypted.

#include <cstddef>
#include <string>
#include <vector>

#include "ceremony/format.h"
#include "core/time/date_time.h"

namespace grelk::ceremony {

struct VerificationCheck {
  std::string name;
  std::string detail;
  bool passed = false;
};

struct VerificationResult {
  std::vector<VerificationCheck> checks;
  std::vector<std::string> warnings;
  bool valid = true;  // every check passed; warnings never change it
};

struct CeremonyVerifier {
  // Empty: every signer is trusted.
  std::vector<KeyId> trusted_signers;
  // Each must be the role of at least one approval (exact, case-sensitive).
  std::vector<std::string> required_roles;

  VerificationResult verify_file(const CeremonyFile& file) const {
    return verify_file_at(file, core::UtcDateTime::now());
  }
  // The same against a given clock.
  VerificationResult verify_file_at(const CeremonyFile& file, const core::UtcDateTime& now) const;
};

// The approvals that count toward the required number: one per key id, so
// that one key holder cannot stand in for several approvers.
std::size_t counted_approvals(const CeremonyFile& file);

}  // namespace grelk::ceremony
