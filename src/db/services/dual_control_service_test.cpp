// test-labels: db
// The dual-control service against a real server: what it loads, and the
// rows a level change or an approval leaves, read back with psql.

#include "db/services/dual_control_service.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/database.h"

namespace grelk::db::dual_control {
namespace {

using core::ControlLevel;
using core::Operation;
using testing::TestDatabase;

// Throws on failure so the test stops with the connection error instead of working on a dead
// handle.
Connection open(const TestDatabase& database) {
  auto connection = Connection::open(database.url());
  if (!connection) throw std::runtime_error("cannot connect: " + connection.error().debug());
  return std::move(*connection);
}

// Turns a create failure into an exception carrying the error's debug text.
DualControlService create(Connection& connection) {
  auto service = DualControlService::create(connection);
  if (!service) throw std::runtime_error(service.error().debug());
  return std::move(*service);
}

// Builds a request the manager can hold directly, since nothing loads requests from the database.
// expires_at is set to UINT64_MAX, as far off as the field allows.
core::ApprovalRequest request(const std::string& id, const std::string& initiator, std::uint32_t required) {
  core::ApprovalRequest request;
  request.id = id;
  request.initiated_by = initiator;
  request.operation = Operation::CaCreateIntermediate;
  request.details = R"({"common_name":"Issuing CA 2"})";
  request.required_approvals = required;
  request.expires_at = UINT64_MAX;
  return request;
}

// Covers three cases of level parsing. Lowercase 'dual' parses to Dual. 'QUADRUPLE' is dropped, so
// ca.revoke keeps its default. An unknown operation name is kept as stored.
TEST(DualControlService, LoadsTheConfigurationAndTheLevelsThatParse) {
  TestDatabase database;
  database.psql("UPDATE dual_control_config SET approval_timeout_secs = 90, require_different_sessions = false");
  database.psql(
      "INSERT INTO dual_control_operations (operation_name, control_level) VALUES "
      "('certificate.issue', 'dual'), ('ca.revoke', 'QUADRUPLE'), ('no.such_operation', 'TRIPLE')");
  Connection connection = open(database);
  DualControlService service = create(connection);
  EXPECT_EQ(service.manager().approval_timeout_secs.count(), 90);
  // require_different_users is not touched by the update, so it shows the row's existing value.
  EXPECT_TRUE(service.manager().require_different_users);
  EXPECT_FALSE(service.manager().require_different_sessions);
  EXPECT_EQ(service.get_level(Operation::CertificateIssue), ControlLevel::Dual);
  EXPECT_EQ(service.get_level(Operation::CaRevoke), ControlLevel::Triple);  // the default: QUADRUPLE is passed over
  EXPECT_EQ(service.manager().operation_levels.count("no.such_operation"), 1u);
  EXPECT_TRUE(service.manager().pending.empty());

  // With the row gone, create fails at get_config before any levels are read.
  database.psql("DELETE FROM dual_control_config");
  auto missing = DualControlService::create(connection);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ServiceError::Kind::Database);
  EXPECT_EQ(missing.error().message(), "Database error: Database error: query returned no rows");
}

// ca.create_root refuses SINGLE. The refusal must leave both the in-memory level and the table
// unchanged.
TEST(DualControlService, LevelsOutsideTheCategoryAreRefusedBeforeAnythingIsWritten) {
  TestDatabase database;
  Connection connection = open(database);
  DualControlService service = create(connection);
  auto refused = service.set_level(Operation::CaCreateRoot, ControlLevel::Single, "alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Config error: Cannot set ca.create_root below DUAL (requested SINGLE)");
  EXPECT_EQ(refused.error().debug(),
            "Config(BelowMinimum { operation: \"ca.create_root\", minimum: Dual, requested: Single })");
  // Still the default Triple, because the refused call assigned nothing.
  EXPECT_EQ(service.get_level(Operation::CaCreateRoot), ControlLevel::Triple);
  ASSERT_TRUE(service.set_level(Operation::CrlGenerate, ControlLevel::Dual, "alice"));
  EXPECT_EQ(service.get_level(Operation::CrlGenerate), ControlLevel::Dual);
  // The one stored row is crl.generate, with its level written as the uppercase text "DUAL".
  EXPECT_EQ(database.psql("SELECT operation_name, control_level, updated_by FROM dual_control_operations"),
            "crl.generate|DUAL|alice\n");
}

// The approval_requests row exists so that update_request_status has a row to mark. The manager
// gets the same request inserted by hand.
TEST(DualControlService, ACompletedApprovalIsStoredMarkedAndLoggedInTheChain) {
  TestDatabase database;
  database.psql(
      "INSERT INTO approval_requests (id, operation_name, initiated_by, required_approvals) "
      "VALUES ('APRV-1', 'ca.create_intermediate', 'carol', 2)");
  Connection connection = open(database);
  DualControlService service = create(connection);
  service.manager().pending.emplace("APRV-1", request("APRV-1", "carol", 2));

  auto first = service.approve("APRV-1", "alice");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_FALSE(first->is_approved());
  EXPECT_EQ(first->remaining(), 1u);
  // One of two approvals leaves the row at its PENDING status with completed_at still NULL.
  EXPECT_EQ(database.psql("SELECT status, completed_at IS NULL FROM approval_requests"), "PENDING|t\n");

  // A stored approval counts even when the manager has none from this user.
  database.psql("INSERT INTO approvals (request_id, approved_by) VALUES ('APRV-1', 'dave')");
  // dave exists only in the approvals table, so the refusal comes from has_approved before the
  // manager sees him.
  auto again = service.approve("APRV-1", "dave");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Approval error: User has already approved");

  // bob gives the manager its second approval. dave's stored row does not count toward the two,
  // and the request leaves pending once approved.
  auto second = service.approve("APRV-1", "bob");
  ASSERT_TRUE(second) << second.error().debug();
  ASSERT_TRUE(second->is_approved());
  EXPECT_TRUE(service.manager().pending.empty());
  // Rows in insertion order: alice and bob written by the service, dave by psql. None of them has
  // a session.
  EXPECT_EQ(database.psql("SELECT request_id, approved_by, session_id IS NULL FROM approvals ORDER BY id"),
            "APRV-1|alice|t\nAPRV-1|dave|t\nAPRV-1|bob|t\n");
  EXPECT_EQ(database.psql("SELECT status, completed_at > now() - interval '1 minute' FROM approval_requests"),
            "APPROVED|t\n");
  // The jsonb round trip reformats the details with a space after the colon. approvers holds only
  // the manager's two, alice and bob.
  EXPECT_EQ(database.psql("SELECT request_id, operation_name, operation_details, initiated_by, approvers, result "
                          "FROM dual_control_audit_log"),
            "APRV-1|ca.create_intermediate|{\"common_name\": \"Issuing CA 2\"}|carol|{alice,bob}|SUCCESS\n");

  auto links = service.get_chain_links();
  ASSERT_TRUE(links) << links.error().debug();
  // The chain built by the database's hashes must check out from kDualControlGenesis.
  EXPECT_TRUE(check_chain(*links, kDualControlGenesis).valid());
}

}  // namespace
}  // namespace grelk::db::dual_control
