/*
 * Tests DualControlManager through a scripted clock. Each test builds a Manager wrapper, inserts
 * requests straight into the public pending map, and queues clock readings to set the time each
 * check sees. The table test walks every refusal kind plus three accepted cases and confirms that
 * a refusal leaves the earlier approvals untouched. The other tests cover level lookup,
 * completion, purging and the debug names.
 */
#include "core/dual_control/manager.h"

#include <gtest/gtest.h>

#include <deque>

namespace grelk::core {
namespace {

// Every unqueued reading returns this, so expiries are written as kNow plus or minus a few
// seconds.
constexpr std::uint64_t kNow = 1'700'000'000;

// A clock that reads kNow, or the queued times first, one per reading.
struct TestClock {
  // Readings are consumed front first. approve() reads the clock for the purge, then the expiry
  // check, then the entry timestamp, so queuing {kNow, kNow + 1} lets a request expiring at kNow
  // survive the purge and then fail the expiry check.
  std::deque<std::uint64_t> queued;
  std::uint64_t operator()() {
    if (queued.empty()) return kNow;
    const std::uint64_t t = queued.front();
    queued.pop_front();
    return t;
  }
};

// Builds a request by alice for CaCreateIntermediate; the default expiry of kNow + 60 keeps it
// live under the unqueued clock.
ApprovalRequest request(std::string id, std::uint32_t required, std::uint64_t expires_at = kNow + 60) {
  ApprovalRequest r;
  r.id = std::move(id);
  r.initiated_by = "alice";
  r.details = R"({"ca":"root"})";
  r.expires_at = expires_at;
  r.required_approvals = required;
  r.operation = Operation::CaCreateIntermediate;
  return r;
}

struct Manager {
  // The lambda handed to the manager copies this shared_ptr, so readings queued later through
  // m.clock reach the manager's clock.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  DualControlManager manager;

  Manager(bool different_users, bool different_sessions)
      : manager(std::chrono::seconds(3600), different_users, different_sessions,
                [c = clock] { return (*c)(); }) {}
  // Inserts the request directly, skipping approve's checks, keyed by the request's own id.
  void add(ApprovalRequest r) { manager.pending.emplace(r.id, std::move(r)); }
};

TEST(DualControlManager, LevelsComeFromTheLoadedMapElseTheDefault) {
  DualControlManager m(std::chrono::seconds(0), true, true);
  EXPECT_EQ(m.get_level(Operation::CaCreateRoot), ControlLevel::Triple);
  m.load_operation_levels({{"ca.create_root", ControlLevel::Dual}, {"crl.generate", ControlLevel::Dual}});
  EXPECT_EQ(m.get_level(Operation::CaCreateRoot), ControlLevel::Dual);
  EXPECT_EQ(m.get_level(Operation::CrlGenerate), ControlLevel::Dual);
  m.load_operation_levels({{"crl.generate", ControlLevel::Single}});
  EXPECT_EQ(m.get_level(Operation::CaCreateRoot), ControlLevel::Triple);  // replaced, not merged
  EXPECT_EQ(m.get_level(Operation::CrlGenerate), ControlLevel::Single);
}

TEST(DualControlManager, GetPendingHidesRequestsPastTheirTime) {
  Manager m(true, true);
  // The clock reads kNow, so "now" sits exactly at its expiry and stays visible, while "past" is
  // one second over.
  m.add(request("now", 2, kNow));
  m.add(request("past", 2, kNow - 1));
  ApprovalRequest cancelled = request("cancelled", 2);
  cancelled.status = ApprovalStatus::Cancelled;
  m.add(cancelled);
  ASSERT_NE(m.manager.get_pending("now"), nullptr);
  EXPECT_EQ(m.manager.get_pending("now")->initiated_by, "alice");
  EXPECT_EQ(m.manager.get_pending("past"), nullptr);
  EXPECT_NE(m.manager.get_pending("cancelled"), nullptr);  // status is not looked at
  EXPECT_EQ(m.manager.get_pending("none"), nullptr);
  EXPECT_EQ(m.manager.pending.size(), 3u);  // nothing removed
}

TEST(DualControlManager, ApprovalsAreCountedUntilComplete) {
  Manager m(true, true);
  m.add(request("r", 2, kNow));  // expiring at this very second is still live
  auto first = m.manager.approve("r", "bob", "s1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_approved());
  EXPECT_EQ(first->remaining(), 1u);
  ASSERT_NE(m.manager.get_pending("r"), nullptr);
  EXPECT_EQ(m.manager.get_pending("r")->approvals,
            std::vector<ApprovalEntry>({{"bob", std::string("s1"), kNow}}));

  // carol gives no session; this second approval reaches the required 2, so the request is
  // returned and erased from pending.
  auto second = m.manager.approve("r", "carol", std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->is_approved());
  EXPECT_EQ(second->request().status, ApprovalStatus::Approved);
  EXPECT_EQ(second->request().approvals.size(), 2u);
  EXPECT_EQ(second->request().approvals[1].approver, "carol");
  EXPECT_EQ(m.manager.get_pending("r"), nullptr);
  // Once completed, the id is gone, so a further approval reports NotFound, not AlreadyComplete.
  EXPECT_EQ(m.manager.approve("r", "dave", std::nullopt).error().kind(), ApprovalError::Kind::NotFound);
}

TEST(DualControlManager, Refusals) {
  struct Case {
    const char* name;
    bool different_users;
    bool different_sessions;
    ApprovalRequest request;
    std::vector<ApprovalEntry> earlier;
    std::deque<std::uint64_t> clock;  // readings: purge, expiry check, ...
    const char* approver;
    std::optional<std::string> session;
    std::optional<ApprovalError::Kind> refusal;
    const char* message;
  };
  const auto cancelled = [] {
    ApprovalRequest r = request("r", 2);
    r.status = ApprovalStatus::Cancelled;
    return r;
  }();
  const std::vector<ApprovalEntry> bob_s1 = {{"bob", std::string("s1"), kNow - 5}};
  const std::vector<ApprovalEntry> bob_no_session = {{"bob", std::nullopt, kNow - 5}};
  // Every case except the first inserts its request under "r"; the first uses "other", which
  // leaves "r" unknown. The "expired after the purge" row feeds kNow to the purge and kNow + 1 to
  // the expiry check.
  Case cases[] = {
      {"unknown id", true, true, request("other", 2), {}, {}, "bob", "s1", ApprovalError::Kind::NotFound,
       "Approval request not found"},
      {"expired before the purge", true, true, request("r", 2, kNow - 1), {}, {}, "bob", "s1",
       ApprovalError::Kind::NotFound, "Approval request not found"},
      {"expired after the purge", true, true, request("r", 2, kNow), {}, {kNow, kNow + 1}, "bob", "s1",
       ApprovalError::Kind::Expired, "Approval request expired"},
      {"cancelled, same approver again", true, true, cancelled, bob_s1, {}, "bob", "s1",
       ApprovalError::Kind::Cancelled, "Approval request cancelled"},
      {"nothing required", true, true, request("r", 0), {}, {}, "bob", "s1", ApprovalError::Kind::AlreadyComplete,
       "Approval already complete"},
      {"same user", true, false, request("r", 2), bob_s1, {}, "bob", "s2", ApprovalError::Kind::DuplicateUser,
       "User has already approved"},
      {"same user allowed", false, true, request("r", 3), bob_s1, {}, "bob", "s2", std::nullopt, nullptr},
      {"same session", false, true, request("r", 2), bob_s1, {}, "carol", "s1",
       ApprovalError::Kind::DuplicateSession, "Session has already approved"},
      {"same session allowed", true, false, request("r", 3), bob_s1, {}, "carol", "s1", std::nullopt, nullptr},
      {"no session never a duplicate", true, true, request("r", 3), bob_no_session, {}, "carol", std::nullopt,
       std::nullopt, nullptr},
      {"user checked before session", true, true, request("r", 3), bob_s1, {}, "bob", "s1",
       ApprovalError::Kind::DuplicateUser, "User has already approved"},
  };
  // Each row gets a fresh Manager, so queued readings and pending requests do not carry over
  // between rows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(c.different_users, c.different_sessions);
    c.request.approvals = c.earlier;
    m.add(c.request);
    m.clock->queued = c.clock;
    auto outcome = m.manager.approve("r", c.approver, c.session);
    if (!c.refusal) {
      ASSERT_TRUE(outcome);
      // Accepted rows require 3 approvals and hold one earlier entry, so after this one 1 remains.
      EXPECT_EQ(outcome->remaining(), 1u);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), *c.refusal);
    EXPECT_EQ(outcome.error().message(), c.message);
    // A refusal records nothing.
    auto it = m.manager.pending.find(c.request.id);
    // The purged and unknown-id rows leave no "r" entry, so the approvals comparison runs only
    // when the request is still there.
    if (it != m.manager.pending.end()) {
      EXPECT_EQ(it->second.approvals, c.earlier);
    }
  }
}

TEST(DualControlManager, OneUserCompletesADualRequestWhenUsersNeedNotDiffer) {
  Manager m(false, false);
  // Both checks are off, so the same user and session supply both approvals that a Dual request
  // needs.
  m.add(request("r", ControlLevel(ControlLevel::Dual).required_approvals()));
  EXPECT_EQ(m.manager.approve("r", "bob", "s1")->remaining(), 1u);
  EXPECT_TRUE(m.manager.approve("r", "bob", "s1")->is_approved());
}

TEST(DualControlManager, AnExpiredRequestIsMarkedThenPurged) {
  Manager m(true, true);
  m.add(request("r", 2, kNow));
  m.add(request("other", 2, kNow));
  // The purge sees kNow, so both requests stay; the expiry check sees kNow + 1 and marks "r"
  // Expired without erasing it.
  m.clock->queued = {kNow, kNow + 1};
  EXPECT_EQ(m.manager.approve("r", "bob", std::nullopt).error().kind(), ApprovalError::Kind::Expired);
  ASSERT_EQ(m.manager.pending.count("r"), 1u);
  EXPECT_EQ(m.manager.pending.at("r").status, ApprovalStatus::Expired);
  // A single reading is enough: the purge at kNow + 1 erases both requests, the marked one
  // included, before the lookup.
  m.clock->queued = {kNow + 1};
  EXPECT_EQ(m.manager.approve("other", "bob", std::nullopt).error().kind(), ApprovalError::Kind::NotFound);
  EXPECT_TRUE(m.manager.pending.empty());
}

TEST(ApprovalError, DiagnosticFormsAreTheVariantNames) {
  EXPECT_EQ(ApprovalError::expired().debug(), "Expired");
  EXPECT_EQ(ApprovalError::not_found().debug(), "NotFound");
  EXPECT_EQ(ApprovalError::already_complete().debug(), "AlreadyComplete");
  EXPECT_EQ(ApprovalError::duplicate_user().debug(), "DuplicateUser");
  EXPECT_EQ(ApprovalError::duplicate_session().debug(), "DuplicateSession");
  EXPECT_EQ(ApprovalError::cancelled().debug(), "Cancelled");
}

}  // namespace
}  // namespace grelk::core
