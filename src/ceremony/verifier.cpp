/*
 * Checks a parsed ceremony file against a verifier's trusted signers and required roles, and
 * reports each check by name, detail and outcome in a fixed order. A failing check clears `valid`,
 * while warnings about future approvals and old files leave it untouched. Approvals count once per
 * key id, and age is measured against a clock supplied by the caller.
 */
#include "ceremony/verifier.h"

#include <algorithm>
#include <set>

#include "core/encoding/hex.h"
#include "core/time/date_time.h"

namespace grelk::ceremony {
namespace {

// The only format version that passes.
constexpr std::uint16_t kExpectedVersion = 1;
// Files must be strictly more than this many whole days old to be warned about.
constexpr std::int64_t kOldAfterDays = 30;

// now - then in whole seconds, the fraction dropped toward zero.
std::int64_t whole_seconds_between(const core::UtcDateTime& then, const core::UtcDateTime& now) {
  // Seconds and nanoseconds are subtracted apart, then one second is borrowed toward zero when
  // their signs differ. For example, from 00.5 s to 02.25 s gives 2 s and -250000000 ns, so 1
  // whole second.
  std::int64_t seconds = now.seconds - then.seconds;
  const auto nanoseconds = static_cast<std::int64_t>(now.nanoseconds) - static_cast<std::int64_t>(then.nanoseconds);
  if (seconds > 0 && nanoseconds < 0) --seconds;
  if (seconds < 0 && nanoseconds > 0) ++seconds;
  return seconds;
}

}  // namespace

// A set of key ids, so repeated keys count once.
std::size_t counted_approvals(const CeremonyFile& file) {
  std::set<KeyId> keys;
  for (const Approval& approval : file.approvals) keys.insert(approval.key_id);
  return keys.size();
}

VerificationResult CeremonyVerifier::verify_file_at(const CeremonyFile& file, const core::UtcDateTime& now) const {
  VerificationResult result;
  // `valid` starts true and only a failed check can clear it.
  auto check = [&](std::string name, std::string detail, bool passed) {
    result.checks.push_back({std::move(name), std::move(detail), passed});
    if (!passed) result.valid = false;
  };
  const CeremonyHeader& header = file.header;

  check("Format Version",
        "Version " + std::to_string(header.version) + " (expected " + std::to_string(kExpectedVersion) + ")",
        header.version == kExpectedVersion);
  // An empty trusted list lets any signer pass.
  check("Signer Trusted", "Key ID: " + hex::encode(header.signer_key_id),
        trusted_signers.empty() ||
            std::find(trusted_signers.begin(), trusted_signers.end(), header.signer_key_id) != trusted_signers.end());
  const std::size_t approvals = counted_approvals(file);
  check("Required Approvals",
        std::to_string(approvals) + "/" + std::to_string(header.required_approvals) + " approvals",
        approvals >= header.required_approvals);
  // One check per listed role, in list order, matched by exact string equality against any
  // approval.
  for (const std::string& role : required_roles) {
    const bool present = std::any_of(file.approvals.begin(), file.approvals.end(),
                                     [&](const Approval& approval) { return approval.role == role; });
    check("Role: " + role, present ? "Present" : "Missing", present);
  }

  for (const Approval& approval : file.approvals) {
    // Only a time strictly after now warns; an approval at exactly now does not.
    if (approval.approved_at > now)
      result.warnings.push_back("Approval from " + approval.approver + " has future timestamp");
  }
  // Integer division truncates, so a file just short of 31 days counts 30, and a created_at in the
  // future gives a negative count and no warning.
  const std::int64_t days = whole_seconds_between(header.created_at, now) / core::kSecondsPerDay;
  if (days > kOldAfterDays) {
    result.warnings.push_back("Ceremony file is " + std::to_string(days) + " days old - consider regenerating");
  }
  return result;
}

}  // namespace grelk::ceremony
