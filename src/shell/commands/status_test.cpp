/*
 * Tests the expiry labels at the edges of each state, then the whole `status` report: an empty
 * state, a mix of CAs and certificates, and a locked state. The command tests use `StateFixture`,
 * whose `state()` is filled through `add_ca` and `add_certificate` and whose `run_handler` returns
 * the handler's result and its captured output. `reload()` reads the state directory again after a
 * file is written into it by hand.
 */
#include "shell/commands/status.h"

#include <gtest/gtest.h>

#include "shell/commands/command_test_support.h"

namespace grelk::shell {
namespace {

using test::StateFixture;

// One day in seconds, for writing offsets as `90 * kDay`.
constexpr std::int64_t kDay = 86400;

StoredCa ca_expiring(std::string id, std::string common_name, std::int64_t seconds_from_now) {
  StoredCa ca;
  ca.id = std::move(id);
  ca.common_name = std::move(common_name);
  ca.algorithm = core::AlgorithmId::EcdsaP256;
  ca.created_at = core::UtcDateTime::now();
  // The expiry keeps only whole seconds, so an offset of `-3600` is an hour in the past.
  ca.expires_at = {core::UtcDateTime::now().seconds + seconds_from_now, 0};
  return ca;
}

// The label turns on whole days: at `90 * kDay` there are 90 days left, giving "OK"; one second
// less truncates to 89, giving "EXPIRING SOON".
TEST(ExpiryState, BoundariesOfTheThreeStates) {
  const core::UtcDateTime now{2'000'000'000, 500'000'000};
  struct Case {
    std::int64_t seconds_from_now;
    std::string_view expected;
  } cases[] = {
      {90 * kDay + 1, "OK"},
      {90 * kDay, "OK"},
      {90 * kDay - 1, "EXPIRING SOON"},
      {89 * kDay + 23 * 3600, "EXPIRING SOON"},
      {1, "EXPIRING SOON"},
      // Within the first day after expiry the CA is expired all the same.
      {-1, "EXPIRED"},
      {-12 * 3600, "EXPIRED"},
      {-kDay, "EXPIRED"},
      {-400 * kDay, "EXPIRED"},
  };
  for (const auto& c : cases) {
    // The expiry keeps `now`'s nanoseconds, so each case differs from `now` by whole seconds only.
    EXPECT_EQ(expiry_state({now.seconds + c.seconds_from_now, now.nanoseconds}, now), c.expected)
        << c.seconds_from_now;
  }
  // Expiring at this very instant: not passed yet.
  EXPECT_EQ(expiry_state(now, now), "EXPIRING SOON");
  // One nanosecond before `now` is already "EXPIRED": the comparison looks at nanoseconds as well
  // as seconds.
  EXPECT_EQ(expiry_state({now.seconds, now.nanoseconds - 1}, now), "EXPIRED");
}

class StatusCommand : public StateFixture {};

TEST_F(StatusCommand, EmptyStateShowsZeroCounts) {
  // The extra words must leave the report unchanged, as the exact text below shows.
  auto run = run_handler(cmd_status, {"extra", "words"});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "\nGRELK System Status\n===================\n\nState Directory: " + state_dir().string() +
                         "\nCA Lockdown:    unlocked\n\nCertificate Authorities: 0\n\nCertificates:\n  Total:   0\n"
                         "  Valid:   0\n  Revoked: 0\n\n");
}

// Two CAs share a common name. The expected text lists the CAs by common name, with ties ordered
// by id.
TEST_F(StatusCommand, CasByCommonNameWithTheirExpiryAndCertificateCounts) {
  ASSERT_TRUE(state().add_ca(ca_expiring("b-ok", "Same Name", 400 * kDay)));
  ASSERT_TRUE(state().add_ca(ca_expiring("a-soon", "Same Name", 30 * kDay)));
  // An hour past its expiry, with no whole day gone, this CA is still "EXPIRED" and not "EXPIRING
  // SOON".
  ASSERT_TRUE(state().add_ca(ca_expiring("c-just", "Just Expired", -3600)));
  ASSERT_TRUE(state().add_ca(ca_expiring("d-long", "Aged", -1000 * kDay)));
  for (const char* serial : {"001", "002", "003"}) {
    StoredCertificate certificate;
    certificate.serial = serial;
    certificate.issuer_id = "b-ok";
    ASSERT_TRUE(state().add_certificate(certificate));
  }
  // Revoking one of the three certificates should show Total 3, Valid 2 and Revoked 1.
  ASSERT_TRUE(state().revoke_certificate("002", "keyCompromise"));

  auto run = run_handler(cmd_status, {});
  ASSERT_TRUE(run.result);
  // A substring search, since the header and state directory lines come first.
  EXPECT_NE(run.out.find("Certificate Authorities: 4\n"
                         "  d-long - Aged [EXPIRED]\n"
                         "  c-just - Just Expired [EXPIRED]\n"
                         "  a-soon - Same Name [EXPIRING SOON]\n"
                         "  b-ok - Same Name [OK]\n\n"
                         "Certificates:\n  Total:   3\n  Valid:   2\n  Revoked: 1\n\n"),
            std::string::npos)
      << run.out;
}

TEST_F(StatusCommand, LockedStateSaysSoAndStillReports) {
  // An empty `CA_LOCKED` file in the state directory is enough to lock it; `reload()` makes the
  // state read it.
  grelk::testing::write_file(state_dir() / "CA_LOCKED", "");
  reload();
  auto run = run_handler(cmd_status, {});
  ASSERT_TRUE(run.result);
  EXPECT_NE(run.out.find("CA Lockdown:    LOCKED (CA modifications blocked)\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace grelk::shell
