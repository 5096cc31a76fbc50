// test-labels: db interop
// The steps for a request that is found, which no command reaches because
// nothing creates requests: called here with requests put into the manager.
// The approver's password is checked against Argon2 hashes made by the
// argon2 command-line tool; the rows left behind are read back with psql.

#include "shell/commands/dual_control_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/connection.h"
#include "shell/commands/command_test_support.h"
#include "testing/database.h"

namespace grelk::shell {
namespace {

using db::dual_control::DualControlService;

// Runs the argon2 tool with a fixed salt, Argon2id, 1 iteration and -m 8 (2^8 KiB of memory). The
// -e flag prints only the encoded PHC string, and only the first line of output is kept. The fixed
// salt gives each password the same hash on every run.
std::string argon2_hash(const std::string& password) {
  auto result = testing::run({"argon2", "salt-of-the-test", "-id", "-t", "1", "-m", "8", "-e"}, password);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

// GRELK_STATE_DIR set to a directory of the test while it lives.
class CredentialsDir {
 public:
  // The destructor unsets the variable rather than restoring any value it had before.
  CredentialsDir() { ::setenv("GRELK_STATE_DIR", dir_.path().c_str(), 1); }
  ~CredentialsDir() { ::unsetenv("GRELK_STATE_DIR"); }
  // Overwrites auth.json on each call, so one directory serves several cases in turn.
  void write(const std::string& auth_json) const { testing::write_file(dir_ / "auth.json", auth_json); }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// The hash is pasted in unescaped, and `other` is raw JSON after the two required members. For
// example, auth_json("h", "[[]]") gives {"password_hash": "h", "db_key_salt": "c2FsdA==", "other":
// [[]]}.
std::string auth_json(const std::string& hash, const std::string& other = "1") {
  return R"({"password_hash": ")" + hash + R"(", "db_key_salt": "c2FsdA==", "other": )" + other + "}";
}

// Arrays `depth` deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The request row is inserted with psql before the service is opened. The same request is then
// placed in the manager's pending map, since the steps find requests only there, while the rows
// written on approval and cancel are read back from the tables.
class FoundRequest : public ::testing::Test {
 protected:
  FoundRequest() {
    database_.psql(
        "INSERT INTO approval_requests (id, operation_name, initiated_by, required_approvals) "
        "VALUES ('APRV-7', 'ca.create_intermediate', 'carol', 2)");
    connection_ = std::make_unique<db::Connection>(db::Connection::open(database_.url()).value());
    service_ = std::make_unique<DualControlService>(DualControlService::create(*connection_).value());
    core::ApprovalRequest request;
    request.id = "APRV-7";
    request.initiated_by = "carol";
    request.operation = core::Operation::CaCreateIntermediate;
    request.details = R"({"common_name": "Issuing CA 2"})";
    request.required_approvals = 2;
    // The largest value, so no clock time reaches the request's expiry.
    request.expires_at = UINT64_MAX;
    service_->manager().pending.emplace(request.id, request);
    // Every found-request test checks against this one password.
    credentials_.write(auth_json(argon2_hash("approver's secret")));
  }

  // Holds the step's result, what it printed to stdout, and what the fake terminal drew. Prompts
  // go to the terminal, not stdout, which is why the expected outputs hold no prompt text.
  struct Run {
    HandlerResult result;
    std::string out;
    std::string drawn;
  };
  // One step with `keys` typed ahead on the terminal.
  template <typename Step>
  Run at_terminal(const std::string& keys, Step step) {
    test::FakeTerminal terminal;
    // The keys are queued before the step runs, and each prompt reads them in order; \r ends an
    // answer as Enter would.
    terminal.type(keys);
    ::testing::internal::CaptureStdout();
    HandlerResult result = step();
    return {std::move(result), ::testing::internal::GetCapturedStdout(), terminal.drawn()};
  }
  // Always targets APRV-7 with the default Prompter; only the acting user and the keys vary.
  Run approve(const std::string& user, const std::string& keys) {
    return at_terminal(keys, [&] { return approve_request(*service_, "APRV-7", user); });
  }
  Run cancel(const std::string& user, const std::string& keys) {
    return at_terminal(keys, [&] { return cancel_request(*service_, "APRV-7", user); });
  }

  testing::TestDatabase database_;
  CredentialsDir credentials_;
  std::unique_ptr<db::Connection> connection_;
  std::unique_ptr<DualControlService> service_;
};

// Everything approve_request prints before its first prompt: a blank line, the heading, a blank
// line, the four request lines and another blank line.
constexpr const char* kConfirmation =
    "\n"
    "═══ Approval Confirmation ═══\n"
    "\n"
    "  Request ID: APRV-7\n"
    "  Operation: ca.create_intermediate\n"
    "  Description: Create Intermediate CA\n"
    "  Initiated by: carol\n"
    "\n";

TEST_F(FoundRequest, TwoApprovalsCompleteTheRequest) {
  ::setenv("NO_COLOR", "1", 1);
  // An empty password is asked again.
  auto first = approve("alice", "\rapprover's secret\ry");
  // The leading \r submits an empty password, which is asked again, then the real password and y.
  // The 2 required less alice's 1 leaves 1 needed.
  ASSERT_TRUE(first.result) << first.result.error().report() << first.drawn;
  EXPECT_EQ(first.out, std::string(kConfirmation) + "\n✓ Approval recorded.\n\n1 more approval(s) needed.\n\n");
  EXPECT_NE(first.drawn.find("Enter your password to approve"), std::string::npos) << first.drawn;
  EXPECT_NE(first.drawn.find("Do you approve this operation?"), std::string::npos) << first.drawn;
  // The typed password must never be drawn on the terminal.
  EXPECT_EQ(first.drawn.find("approver's secret"), std::string::npos) << first.drawn;

  // The same user again: the password and yes pass, but the service refuses the duplicate and
  // print_failure shows its message.
  auto again = approve("alice", "approver's secret\ry");
  EXPECT_FALSE(again.result);
  EXPECT_TRUE(again.out.ends_with("\n✗ Failed: Approval error: User has already approved\n\n")) << again.out;

  auto second = approve("bob", "approver's secret\ry");
  ASSERT_TRUE(second.result) << second.result.error().report();
  EXPECT_EQ(second.out, std::string(kConfirmation) +
                            "\n✓ All approvals received!\n\nOperation 'ca.create_intermediate' is now authorized to "
                            "execute.\n\n");
  // Both approvers are stored in order, the request row becomes APPROVED, and one audit row lists
  // both.
  EXPECT_EQ(database_.psql("SELECT approved_by FROM approvals ORDER BY id"), "alice\nbob\n");
  EXPECT_EQ(database_.psql("SELECT status FROM approval_requests"), "APPROVED\n");
  EXPECT_EQ(database_.psql("SELECT approvers, result FROM dual_control_audit_log"), "{alice,bob}|SUCCESS\n");

  // Completed: no longer found.
  auto after = approve("dave", "");
  // Once approved, the request is no longer returned by get_pending, so dave meets the not-found
  // refusal before any prompt and needs no keys.
  EXPECT_FALSE(after.result);
  EXPECT_EQ(after.out, "\nRequest not found or expired.\n\n");
}

TEST_F(FoundRequest, AWrongPasswordOrANoStoresNothing) {
  ::setenv("NO_COLOR", "1", 1);
  // Only the case of the last letter differs. The output stops after the confirmation block
  // because verification fails before the yes/no.
  auto wrong = approve("alice", "approver's secreT\r");
  ASSERT_FALSE(wrong.result);
  EXPECT_EQ(wrong.result.error().report(), "Password verification failed. Dual control approval denied.");
  EXPECT_EQ(wrong.out, kConfirmation);

  // The right password but n gives a successful result with nothing stored.
  auto declined = approve("alice", "approver's secret\rn");
  ASSERT_TRUE(declined.result);
  EXPECT_EQ(declined.out, std::string(kConfirmation) + "\nApproval cancelled.\n\n");

  // Sums both tables in one query. Neither outcome left an approval or audit row, and the
  // in-memory request still has no approvals.
  EXPECT_EQ(database_.psql("SELECT (SELECT count(*) FROM approvals) + (SELECT count(*) FROM dual_control_audit_log)"),
            "0\n");
  EXPECT_EQ(service_->manager().pending.at("APRV-7").approvals.size(), 0u);
}

TEST_F(FoundRequest, OnlyTheInitiatorCancels) {
  ::setenv("NO_COLOR", "1", 1);
  // mallory is not the initiator; after the y the service refuses with its not-found message.
  auto stranger = cancel("mallory", "y");
  EXPECT_FALSE(stranger.result);
  EXPECT_EQ(stranger.out, "\n✗ Failed: Approval error: Approval request not found\n\n");
  // carol answering n returns before the service is asked, so the next yes still finds the
  // request.
  auto declined = cancel("carol", "n");
  EXPECT_TRUE(declined.result);
  EXPECT_EQ(declined.out, "\nCancelled.\n");
  auto cancelled = cancel("carol", "y");
  ASSERT_TRUE(cancelled.result) << cancelled.result.error().report();
  EXPECT_EQ(cancelled.out, "\n✓ Request cancelled.\n\n");
  // Cancelling marks the row CANCELLED, writes an audit row with no approvers, and removes the
  // request from the manager.
  EXPECT_EQ(database_.psql("SELECT status FROM approval_requests"), "CANCELLED\n");
  EXPECT_EQ(database_.psql("SELECT initiated_by, approvers, result FROM dual_control_audit_log"),
            "carol|{}|CANCELLED\n");
  EXPECT_TRUE(service_->manager().pending.empty());
}

// Both steps print only to stdout, so one capture covers them. The listing shows 0/2 because no
// approval has been recorded.
TEST_F(FoundRequest, PendingAndViewShowTheRequest) {
  ::setenv("NO_COLOR", "1", 1);
  ::testing::internal::CaptureStdout();
  list_pending(*service_);
  ASSERT_TRUE(view_request(*service_, "APRV-7"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  APRV-7 | ca.create_intermediate | carol | 0/2 approvals\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Request ID: APRV-7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Details: {\"common_name\": \"Issuing CA 2\"}\n"), std::string::npos) << out;
}

// One CredentialsDir serves every case: first with no auth.json at all, then with each file
// written over the last.
TEST(ApproverCredentials, EachFaultOfAuthJsonIsNamed) {
  CredentialsDir credentials;
  const SecretString password("pw");
  // Turns success into "accepted", so success and each error compare as strings in one table.
  const auto failure = [&]() {
    auto result = verify_approver_password(password);
    return result ? std::string("accepted") : result.error().report();
  };
  EXPECT_EQ(failure(), "No authentication credentials found at " + (credentials.path() / "auth.json").string() +
                           ". Cannot verify identity for dual control approval.");
  const std::string good = argon2_hash("pw");
  struct Case {
    std::string file;
    std::string error;
  };
  // good.substr(0, 9) is "$argon2id", and the rest from "$m=" on drops the "$v=19" field.
  // nested(31) inside the object makes 32 levels, the limit; nested(32) makes 33 and is refused.
  const Case cases[] = {
      {auth_json(good), "accepted"},
      // A version-less hash is version 19.
      {auth_json(good.substr(0, 9) + good.substr(good.find("$m="))), "accepted"},
      {auth_json(argon2_hash("other")), "Password verification failed. Dual control approval denied."},
      {R"({"db_key_salt": "c2FsdA=="})", "No password hash in auth credentials"},
      {R"({"password_hash": 7, "db_key_salt": "c2FsdA=="})", "No password hash in auth credentials"},
      {R"(["password_hash"])", "No password hash in auth credentials"},
      {R"({"password_hash": ")" + good + R"("})", "No key salt in auth credentials"},
      {auth_json("$argon2id$v=19$m=8,t=1,p=1$c2Fsd*NhbHQ$aGFzaGhhc2g"),
       "Authentication error: Invalid stored hash: invalid salt"},
      {auth_json("plain text"), "Authentication error: Invalid stored hash: password hash must start with '$'"},
      {"\xff{}", "stream did not contain valid UTF-8"},
      // The object itself is the first level; brackets in strings do not count.
      {auth_json(good, nested(31)), "accepted"},
      {auth_json(good, nested(32)), "Auth credentials nested deeper than 32 levels"},
      {auth_json(good, "[{\"a\": " + nested(100000) + "}]"), "Auth credentials nested deeper than 32 levels"},
      {auth_json(good, "\"" + std::string(100, '[') + "\\\"{\""), "accepted"},
  };
  // Each case rewrites the same auth.json, so a case sees only its own file.
  for (const Case& c : cases) {
    credentials.write(c.file);
    EXPECT_EQ(failure(), c.error) << c.file;
  }
  credentials.write("{\"password_hash\": ");
  // A truncated object passes the UTF-8 and depth checks and fails in the parser. Its message is
  // only searched for "parse error", since the rest of the wording comes from the library.
  EXPECT_NE(failure().find("parse error"), std::string::npos) << failure();

  // An empty GRELK_STATE_DIR is the working directory; a directory is not a file.
  ::setenv("GRELK_STATE_DIR", "", 1);
  // An empty value is valid UTF-8 and is returned as an empty path.
  EXPECT_EQ(approval_credentials_dir(), "");
  std::filesystem::create_directory(credentials.path() / "auth.json.d");
  ::setenv("GRELK_STATE_DIR", (credentials.path() / "auth.json.d").c_str(), 1);
  std::filesystem::create_directory(credentials.path() / "auth.json.d" / "auth.json");
  // An auth.json that is a directory passes the exists() check, so the read reports the OS error
  // text.
  EXPECT_EQ(failure(), "Is a directory (os error 21)");
  ::unsetenv("GRELK_STATE_DIR");
  // Once unset, the fixed system path is used.
  EXPECT_EQ(approval_credentials_dir(), "/var/lib/grelk");
}

}  // namespace
}  // namespace grelk::shell
