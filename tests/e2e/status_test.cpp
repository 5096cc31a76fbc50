// `status` on the built binary: a CA made by `ca init` and CAs whose expiry
// lies 30 days ahead, one hour behind and years behind, with the lock
// marker's form of the report.

#include <gtest/gtest.h>

#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(StatusCommand, ReportsEachCaByItsExpiryAndCountsCertificates) {
  TempDir dir;
  const fs::path state = dir / "state";
  // Three piped lines build a real root and two certificates through the binary, so the state
  // holds a genuine CA to report.
  auto made = run_grelk({"-s", state.string()},
                        "ca init -q --cn 'A Valid Root'\ncert issue -q --cn one.example\n"
                        "cert issue -q --cn two.example\n");
  ASSERT_EQ(made.status, 0) << made.err;

  auto records = shell::parse_state_json(testing::read_file(state / "state.json")).value();
  // Offsets count from this reading: 30 days ahead reports as expiring soon, while an hour or five
  // years behind both report as expired.
  const std::int64_t now = core::UtcDateTime::now().seconds;
  struct Added {
    const char* id;
    const char* common_name;
    std::int64_t expires_in;
  } added[] = {
      {"soon", "B Expiring", 30 * 86400},
      {"just", "C Just Expired", -3600},
      {"long", "D Long Expired", -5 * 365 * 86400},
  };
  for (const auto& a : added) {
    shell::StoredCa ca = make_ca(a.id, a.common_name);
    ca.expires_at = {now + a.expires_in, 0};
    records.cas.emplace(ca.id, ca);
  }
  // Revoking one of the two certificates gives Total 2, Valid 1, Revoked 1.
  records.certificates.begin()->second.revoked = true;
  write_state(state, records);

  auto result = run_grelk({"-s", state.string(), "-c", "status extra words"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string out = without_log_lines(result.out);
  EXPECT_NE(out.find("State Directory: " + state.string() + "\nCA Lockdown:    unlocked\n"), std::string::npos) << out;
  // The valid root is matched from " - " because its generated id is not known to the test; the
  // added CAs follow in the order soon, just, long.
  EXPECT_NE(out.find(" - A Valid Root [OK]\n"
                     "  soon - B Expiring [EXPIRING SOON]\n"
                     "  just - C Just Expired [EXPIRED]\n"
                     "  long - D Long Expired [EXPIRED]\n\n"
                     "Certificates:\n  Total:   2\n  Valid:   1\n  Revoked: 1\n"),
            std::string::npos)
      << out;

  // Status still succeeds under the marker because it changes nothing; only the Lockdown line
  // differs.
  testing::write_file(state / "CA_LOCKED", "");
  auto locked = run_grelk({"-s", state.string(), "-c", "status"});
  EXPECT_EQ(locked.status, 0);
  EXPECT_NE(locked.out.find("CA Lockdown:    LOCKED (CA modifications blocked)\n"), std::string::npos) << locked.out;
}

}  // namespace
}  // namespace grelk::e2e
