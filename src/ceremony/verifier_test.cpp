/*
 * Runs CeremonyVerifier over variants of full_record at a fixed clock, comparing the whole ordered
 * list of checks, the validity and the exact warnings. The checks are flattened to strings, so a
 * change in order, wording or outcome shows up in one comparison.
 */
#include "ceremony/verifier.h"

#include <gtest/gtest.h>

#include "ceremony/ceremony_test_support.h"

namespace grelk::ceremony {
namespace {

using test_support::at;
using test_support::counting_from;
using test_support::full_record;

const core::UtcDateTime kNow = at("2026-03-10T12:00:00Z");

// full_record: version 1, two approvals by two keys, two required.
CeremonyFile file_made(std::string_view created) {
  CeremonyFile file = full_record();
  file.header.created_at = at(created);
  return file;
}

// One line per check, with " | FAIL" appended only for a failed check.
std::vector<std::string> names(const VerificationResult& result) {
  std::vector<std::string> out;
  for (const auto& check : result.checks)
    out.push_back(check.name + " | " + check.detail + (check.passed ? "" : " | FAIL"));
  return out;
}

// With no trusted signers and no roles, only the three fixed checks appear and all pass.
TEST(CeremonyVerifier, EmptyVerifierOnACompleteFile) {
  const VerificationResult result = CeremonyVerifier{}.verify_file_at(full_record(), kNow);
  EXPECT_EQ(names(result), (std::vector<std::string>{"Format Version | Version 1 (expected 1)",
                                                     "Signer Trusted | Key ID: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                                                     "Required Approvals | 2/2 approvals"}));
  EXPECT_TRUE(result.valid);
  EXPECT_TRUE(result.warnings.empty());
}

// Every check runs even after one fails. Role matching is case-sensitive, so "auditor" is missing
// although "Auditor" is present.
TEST(CeremonyVerifier, EveryFailingCheckIsListed) {
  CeremonyFile file = full_record();
  file.header.version = 2;
  file.header.required_approvals = 3;
  const CeremonyVerifier verifier{{counting_from<16>(0x10)}, {"Auditor", "Approver", "auditor", "Witness"}};
  const VerificationResult result = verifier.verify_file_at(file, kNow);
  EXPECT_EQ(names(result), (std::vector<std::string>{
                               "Format Version | Version 2 (expected 1) | FAIL",
                               "Signer Trusted | Key ID: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf | FAIL",
                               "Required Approvals | 2/3 approvals | FAIL",
                               "Role: Auditor | Present",
                               "Role: Approver | Present",
                               "Role: auditor | Missing | FAIL",
                               "Role: Witness | Missing | FAIL",
                           }));
  EXPECT_FALSE(result.valid);

  // A trusted list that includes the signer's key passes the second check.
  const CeremonyVerifier trusting{{counting_from<16>(0x10), counting_from<16>(0xa0)}, {}};
  EXPECT_TRUE(trusting.verify_file_at(full_record(), kNow).checks[1].passed);
}

// Two approvals by one key count as one, so two required fail. With nothing required, an empty
// approval list is valid.
TEST(CeremonyVerifier, OneKeyCountsOnce) {
  CeremonyFile file = full_record();
  file.approvals[1].key_id = file.approvals[0].key_id;
  const VerificationResult result = CeremonyVerifier{}.verify_file_at(file, kNow);
  EXPECT_EQ(result.checks[2].detail, "1/2 approvals");
  EXPECT_FALSE(result.valid);
  EXPECT_EQ(counted_approvals(file), 1u);

  file.header.required_approvals = 0;
  file.approvals.clear();
  EXPECT_TRUE(CeremonyVerifier{}.verify_file_at(file, kNow).valid);
}

// The first three cases straddle the age threshold. Exactly 31 days before kNow warns, while one
// nanosecond or one hour later truncates to 30 days and does not. A created_at after kNow gives no
// age warning. An approval only one nanosecond after kNow already warns.
TEST(CeremonyVerifier, Warnings) {
  const struct {
    const char* created;
    const char* approved;  // of the second approval
    std::vector<std::string> warnings;
  } cases[] = {
      {"2026-02-07T12:00:00Z", "2026-03-10T12:00:00Z", {"Ceremony file is 31 days old - consider regenerating"}},
      {"2026-02-07T12:00:00.000000001Z", "2026-03-10T12:00:00Z", {}},  // a nanosecond short of 31 days
      {"2026-02-07T13:00:00Z", "2026-03-10T12:00:00Z", {}},
      {"2025-03-10T12:00:00Z", "2026-03-10T12:00:00Z", {"Ceremony file is 365 days old - consider regenerating"}},
      {"2027-01-01T00:00:00Z", "2026-03-10T12:01:00Z", {"Approval from bob@example.com has future timestamp"}},
      {"2026-03-10T12:00:00Z",
       "2026-03-10T12:00:00.000000001Z",
       {"Approval from bob@example.com has future timestamp"}},
      {"0000-01-01T00:00:00Z",
       "2026-03-10T12:00:00Z",
       {"Ceremony file is " + std::to_string((kNow.seconds - at("0000-01-01T00:00:00Z").seconds) / 86400) +
        " days old - consider regenerating"}},
  };
  for (const auto& c : cases) {
    CeremonyFile file = file_made(c.created);
    file.approvals[1].approved_at = at(c.approved);
    const VerificationResult result = CeremonyVerifier{}.verify_file_at(file, kNow);
    EXPECT_EQ(result.warnings, c.warnings) << c.created;
    // Warnings never make the result invalid.
    EXPECT_TRUE(result.valid);
  }
}

}  // namespace
}  // namespace grelk::ceremony
