// test-labels: e2e db
// Database rows and URLs reach the terminal escaped (`db status`, `db sync`,
// `admin list`, `admin revoke`, `admin reenroll`, the audit views), and a
// display name with a control character is refused before a row or a file
// is written.

#include <memory>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pty_session.h"
#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestDatabase;

// Plants rows containing terminal control sequences straight into a test database with psql, then
// checks that CA, administrator and audit views print them as `\xNN` escapes. A URL and an
// administrator name carrying such bytes must also show escaped in `db sync`, `db status` and in
// the interactive `admin revoke` and `admin reenroll`, which run in a pseudo-terminal. An
// enrollment whose display name holds a control character must leave both the database and the
// certificate directory untouched. The `grelk` helper passes the state directory, the database URL
// and an administrators' certificate directory. It then fails the test if any raw control byte
// reaches standard output or standard error.
class OutsideRows : public ::testing::Test {
 protected:
  testing::CommandResult grelk(std::vector<std::string> words) {
    std::vector<std::string> args = {"-s", (dir_ / "state").string(), "--database-url", database_.url()};
    args.insert(args.end(), words.begin(), words.end());
    auto result = run_grelk_without_input(args, {"GRELK_ADMIN_CERTS_DIR=" + (dir_ / "admin-certs").string()});
    // The check covers both streams together, so a control byte on either one fails the test, and
    // every call made through `grelk` gets it.
    EXPECT_EQ(raw_controls_in(result.out + result.err), "") << result.out << result.err;
    return result;
  }

  TestDatabase database_;
  TempDir dir_;
};

TEST_F(OutsideRows, CaRowsAdministratorsAndAuditEntriesArePrintedEscaped) {
  // E'' strings: psql writes the control characters themselves.
  database_.psql(
      "INSERT INTO ca_state (ca_id, ca_type, common_name, algorithm) VALUES "
      "(E'ca\\x1b[2J', 'root', E'Evil\\x1b]0;PWNED\\x07\\x1b[2J Root\\r\\nFAKE', 'ECDSA P-256')");
  // `db status` takes the URL as its own argument, so this call goes through `run_grelk` instead
  // of the helper.
  auto status = run_grelk({"-s", (dir_ / "state").string(), "-c", "db status " + database_.url()});
  EXPECT_EQ(status.status, 0) << status.err;
  // Only the command's output, with log lines removed, must be free of raw controls here.
  EXPECT_EQ(raw_controls_in(without_log_lines(status.out)), "") << status.out;
  EXPECT_THAT(status.out,
              HasSubstr("CAs in database: 1\n  - ca\\x1b[2J (Evil\\x1b]0;PWNED\\x07\\x1b[2J Root\\x0d\\x0aFAKE)\n"));

  database_.psql(
      "INSERT INTO mtls_users (id, username, display_name, email, is_active) VALUES "
      "(1, E'al\\x1bice', E'Alice\\x1b[8m', E'alice\\x07@example.test', true);"
      "INSERT INTO mtls_user_roles (user_id, role_name, is_active) VALUES (1, 'ca_owner', true);"
      "INSERT INTO mtls_user_cert_mappings (user_id, cert_fingerprint, subject_dn, issuer_dn, serial_number, "
      "not_before, not_after, is_active) VALUES "
      "(1, E'\\x1b[2Jabcdef0123456789', 'CN=Alice', 'CA', '01', now(), now() + interval '300 days', true)");
  // The fingerprint beginning with ESC is shown shortened with "...", and its ESC still appears
  // escaped.
  auto admins = grelk({"admin", "list"});
  EXPECT_EQ(admins.status, 0) << admins.err;
  EXPECT_THAT(admins.out, HasSubstr("  al\\x1bice (Alice\\x1b[8m)\n    Email: alice\\x07@example.test\n"
                                    "    Cert: \\x1b[2Jabcdef012...\n"));

  database_.psql(
      "INSERT INTO dual_control_audit_log (request_id, operation_name, operation_details, initiated_by, approvers, "
      "completed_at, result) VALUES ('APRV-1', E'ca.revoke\\x1b[2J', '{}', E'carol\\r\\nFAKE', E'{\"al\\x07ice\"}', "
      "'2030-01-02 03:04:05+00', E'SUCCESS\\x1b[0m');"
      "INSERT INTO recovery_audit_log (session_token, recovery_level, shares_used, action_type, action_target, "
      "performed_at) VALUES ('s1', 1, '{1,3}', E'unlock\\x1b[1m', E'bob\\x1b]0;x\\x07', '2031-05-06 07:08:09+00')");
  // The approvers array column prints as the bare name, which keeps its BEL escaped.
  auto dual = grelk({"dual-control", "audit-log"});
  EXPECT_EQ(dual.status, 0) << dual.err;
  EXPECT_THAT(dual.out, HasSubstr("  2030-01-02 03:04:05 | ca.revoke\\x1b[2J | carol\\x0d\\x0aFAKE | al\\x07ice | "
                                  "SUCCESS\\x1b[0m\n"));
  // A recovery entry prints its time, level, action and target, each of them escaped.
  auto recovery = grelk({"recovery", "audit-log"});
  EXPECT_EQ(recovery.status, 0) << recovery.err;
  EXPECT_THAT(recovery.out, HasSubstr("  2031-05-06 07:08:09 | Level 1 | unlock\\x1b[1m | bob\\x1b]0;x\\x07\n"));
}

// An ESC, an OSC sequence and a right-to-left override.
const std::string kEvilName = "\x1b]0;PWNED\x07\x1b[2J\xe2\x80\xae";
// The right-to-left override is escaped byte by byte from its UTF-8 form, so no raw byte of it
// reaches the terminal.
const std::string kEvilNameShown = "\\x1b]0;PWNED\\x07\\x1b[2J\\xe2\\x80\\xae";

// The URL given to `db sync` and `db status`, and the administrator's name
// given to `admin revoke` and `admin reenroll` and found in the database,
// are shown escaped.
TEST_F(OutsideRows, TheDatabaseUrlAndTheAdministratorsNameAreShownEscaped) {
  // `application_name` joins with "?" or "&" depending on whether the URL already carries a query
  // string.
  const std::string url = database_.url() + (database_.url().find('?') == std::string::npos ? "?" : "&") +
                          "application_name=" + kEvilName;
  const std::string state = (dir_ / "state").string();
  ASSERT_EQ(run_grelk({"-s", state, "-c", "ca init -q --cn 'Admin Root'"}).status, 0);
  for (const std::string command : {"sync", "status"}) {
    SCOPED_TRACE(command);
    // `shell_quote` keeps the URL and its raw bytes as one word for the shell's line parser.
    auto result = run_grelk({"-s", state, "-c", "db " + command + " " + shell_quote(url)});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::string out = without_log_lines(result.out);
    EXPECT_THAT(out, HasSubstr("application_name=" + kEvilNameShown + "\n"));
    EXPECT_EQ(raw_controls_in(out), "") << out;
    // Besides the ASCII controls, the raw override must be absent too, since `raw_controls_in` is
    // not relied on for it.
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
  }

  // Two administrators: "al", the evil name, their number, "ice".
  const auto user = [](const std::string& name, const char* number) { return "al" + name + number + "ice"; };
  // There are two administrators, one for each interactive command below, so each command acts on
  // its own row.
  for (const char* number : {"1", "2"}) {
    // In the E'' literal the ESC and BEL are written as `\x` escapes that PostgreSQL decodes,
    // while the override's bytes go into the SQL text raw.
    database_.psql("INSERT INTO mtls_users (id, username, display_name, is_active) VALUES (" + std::string(number) +
                   ", E'" + user("\\x1b]0;PWNED\\x07\\x1b[2J\xe2\x80\xae", number) + "', 'Alice', true)");
  }
  // `/usr/bin/env` launches the session so that the certificate directory variable reaches grelk
  // inside the pseudo-terminal.
  auto at_terminal = [&](const std::string& command, const std::string& username) {
    std::vector<std::string> launcher = {"/usr/bin/env", "GRELK_ADMIN_CERTS_DIR=" + (dir_ / "admin-certs").string()};
    return std::make_unique<PtySession>(
        std::vector<std::string>{"-s", state, "--database-url", database_.url(), "admin", command, username},
        launcher);
  };
  auto revoke = at_terminal("revoke", user(kEvilName, "1"));
  // The command waits at its confirmation before "y" is typed; a prompt that never appears fails
  // the assertion instead of leaving a blocked session.
  ASSERT_TRUE(revoke->wait_for("This cannot be undone."));
  revoke->type("y");
  ASSERT_TRUE(revoke->wait_for("has been revoked."));
  EXPECT_EQ(revoke->finish(), 0) << revoke->screen();
  EXPECT_THAT(revoke->screen(), HasSubstr("Admin '" + user(kEvilNameShown, "1") + "' has been revoked."));

  auto reenroll = at_terminal("reenroll", user(kEvilName, "2"));
  ASSERT_TRUE(reenroll->wait_for("Proceed with re-enrollment?"));
  reenroll->type("y");
  // The re-enrollment runs to its last message before `finish` collects the exit status.
  ASSERT_TRUE(reenroll->wait_for("and email '(none)'"));
  EXPECT_EQ(reenroll->finish(), 0) << reenroll->screen();
  EXPECT_THAT(reenroll->screen(), HasSubstr("Re-enrolling admin: " + user(kEvilNameShown, "2") + " (Alice)"));
  EXPECT_THAT(reenroll->screen(), HasSubstr("Note: Use the same username '" + user(kEvilNameShown, "2") + "'"));
  // Both captured screens must lack the raw title sequence and the raw override.
  for (const std::string& screen : {revoke->screen(), reenroll->screen()}) {
    EXPECT_EQ(screen.find("PWNED\x07"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\xe2\x80\xae"), std::string::npos) << screen;
  }
}

TEST_F(OutsideRows, ADisplayNameWithAControlCharacterIsRefusedBeforeAnythingIsWritten) {
  // A CA is made and synced to the database in a single run fed on standard input, so that
  // enrollment has something to work with.
  auto made = run_grelk({"-s", (dir_ / "state").string()},
                        "ca init -q --cn 'Admin Root'\ndb sync " + database_.url() + "\n");
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  // `--non-interactive` with every field given means the refusal must come from checking the
  // arguments rather than from a prompt.
  auto refused = grelk({"admin", "enroll", "--non-interactive", "--username", "ops", "--display-name",
                        "Ops\x1b]0;PWNED\x07", "--email", "ops@example.test"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr(R"(Display name "Ops\x1b]0;PWNED\x07" contains a control character, )"
                                     "which a name cannot hold"));
  // A single query returns both row counts as "certificates users", and both must be zero.
  EXPECT_EQ(database_.psql("SELECT (SELECT count(*) FROM certificates) || ' ' || (SELECT count(*) FROM mtls_users)"),
            "0 0\n");
  // Not even the administrators' certificate directory may be created by the refused enrollment.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "admin-certs"));
}

}  // namespace
}  // namespace grelk::e2e
