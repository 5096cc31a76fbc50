// test-labels: e2e db interop
// grelk-shell admin against a real server: credentials that openssl opens
// and verifies and that a TLS server requiring client certificates accepts
// from curl, the wizard on a terminal, and the rows psql sees after list,
// revoke (also one killed at each of its statements) and reenroll.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/connection.h"
#include "kill_steps.h"
#include "pty_session.h"
#include "support.h"
#include "testing/database.h"

namespace grelk::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::TestDatabase;

// Drives the grelk-shell admin commands end to end against a test database and a temporary
// directory. Most tests make CAs with the shell, copy them into the database with `db sync`, and
// then run enroll, list, revoke or reenroll in one of three ways: as a waited-on process, in the
// background, or on a pseudo-terminal. They check the output, the credential files, what openssl
// and curl make of them, and the rows psql returns. The Admin fixture prefixes every admin command
// with this test's state directory and database URL, and sets the credential directory through the
// environment, so every run in a test shares them. The kill tests use strace to end a run at each
// traced call and require every kill to leave a whole state. kDown is the ANSI down-arrow key
// sequence that the terminal menus read.
const std::string kDown = "\x1b[B";

// gtest builds this fixture anew for each test, so each test gets its own TestDatabase and
// TempDir. The three runners differ only in how the command runs: waited on, left in the
// background, or on a pseudo-terminal.
class Admin : public ::testing::Test {
 protected:
  // The shell keeps its CAs here; make_ca writes them and ca_file reads them back.
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  // Credential files are written here. A failed enrollment is expected to leave this directory
  // uncreated.
  std::filesystem::path certs_dir() const { return dir_ / "admin-certs"; }
  // The same assignment reaches every runner, including the strace launchers in the kill tests, so
  // every run writes its PFX files into certs_dir.
  std::vector<std::string> env() const { return {"GRELK_ADMIN_CERTS_DIR=" + certs_dir().string()}; }

  // The extra variables go after the credential directory assignment. For example, the list test
  // passes CLICOLOR_FORCE=1 to get color codes into the captured output.
  testing::CommandResult grelk(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), {"-s", state_dir().string(), "--database-url", database_.url()});
    std::vector<std::string> all_env = env();
    all_env.insert(all_env.end(), extra_env.begin(), extra_env.end());
    return run_grelk(args, "", all_env);
  }
  // The same command, left running.
  std::unique_ptr<Background> in_background(std::vector<std::string> args) {
    // Same prefix as grelk(), so a background run touches the same state and database as a
    // waited-on one.
    args.insert(args.begin(), {"-s", state_dir().string(), "--database-url", database_.url()});
    return std::make_unique<Background>(grelk_command(args, env()));
  }
  // PtySession takes a launcher prefix rather than an environment. The fixture's assignments
  // therefore go through /usr/bin/env ahead of the command.
  std::unique_ptr<PtySession> terminal(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", state_dir().string(), "--database-url", database_.url()});
    std::vector<std::string> launcher = {"/usr/bin/env"};
    for (const std::string& assignment : env()) launcher.push_back(assignment);
    return std::make_unique<PtySession>(args, launcher);
  }

  // A CA made by the shell (a root, or an intermediate under `parent`); its id.
  std::string make_ca(const std::string& common_name, const std::string& parent = "") {
    // Runs with the state directory only and no database URL. CAs are made locally and reach the
    // database only through copy_cas_to_database.
    std::string line = "ca init -q --cn " + shell_quote(common_name);
    // parent is an id returned by an earlier make_ca, so a root must be made before its
    // intermediates.
    if (!parent.empty()) line += " --type intermediate --parent " + parent;
    auto made = run_grelk({"-s", state_dir().string(), "-c", line});
    EXPECT_EQ(made.status, 0) << made.err;
    std::smatch id;
    // The id is taken from the "CA ID:" line. On a miss, the failure is recorded and id[1]
    // converts to an empty string, so later steps use a path with an empty id.
    EXPECT_TRUE(std::regex_search(made.out, id, std::regex("CA ID:\\s+(\\S+)"))) << made.out;
    return id[1];
  }
  // Each CA's certificate sits in a directory named by its id. openssl verify and s_server read it
  // from there, either as the trust anchor or as the untrusted intermediate.
  std::filesystem::path ca_file(const std::string& id) const { return state_dir() / id / "ca.crt"; }

  // The shell's CAs copied into the database by `db sync`, as the web
  // service finds them.
  void copy_cas_to_database() {
    // Runs against the state directory and copies its CAs into the database named in the command.
    // Until this runs, enroll and reenroll report that no CA is available, as the reenroll test
    // shows after it empties ca_state.
    auto synced = run_grelk({"-s", state_dir().string(), "-c", "db sync " + database_.url()});
    ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  }

  // `admin revoke admin` at the terminal, confirmed; it succeeds.
  void revoke_enrolled_admin() {
    auto revoke = terminal({"admin", "revoke", "admin"});
    ASSERT_TRUE(revoke->wait_for("Revoke certificate for admin (Administrator)? This cannot be undone."));
    // The prompt reads a single key, so "y" confirms without Enter. Enter alone takes the default,
    // which the revoke test shows is to cancel.
    revoke->type("y");
    ASSERT_TRUE(revoke->wait_for("✓ Admin 'admin' has been revoked."));
    EXPECT_EQ(revoke->finish(), 0) << revoke->screen();
  }

  // psql returns one line per row, with "|" between columns and a newline after each. That is why
  // every expectation on rows() ends in \n.
  std::string rows(const std::string& sql) { return database_.psql(sql); }

  TestDatabase database_;
  TempDir dir_;
};

// The line after `label` on standard output.
std::string value_of(const std::string& out, const std::string& label) {
  std::smatch match;
  // label is used as a regex, so callers pass text without metacharacters. Any spaces after it are
  // skipped and the rest of the line is returned. For example, "  PFX password: abc" gives "abc".
  // A missing label gives an empty string.
  if (!std::regex_search(out, match, std::regex(label + " *([^\n]*)"))) return "";
  return match[1];
}

TEST_F(Admin, NonInteractiveCredentialOpensVerifiesAndLogsInOverTls) {
  // Makes a root, then an issuing intermediate under it. Non-interactive enrollment picks the
  // issuing CA, as the "Using CA" line and the issuer_id check below show.
  const std::string root = make_ca("E2E Root CA");
  const std::string issuing = make_ca("E2E Issuing CA", root);
  copy_cas_to_database();

  auto enrolled = grelk({"admin", "enroll", "--non-interactive"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  const auto pfx = certs_dir() / "admin-admin.pfx";
  // The mapping table holds a single row here, so this is that fingerprint plus psql's newline.
  // The output prints only its first 16 characters.
  const std::string fingerprint = rows("SELECT cert_fingerprint FROM mtls_user_cert_mappings");
  const std::string password = value_of(enrolled.out, "  PFX password:");
  // The password is read back from the output itself, and the whole-output comparison below
  // splices it in.
  EXPECT_THAT(password, ::testing::MatchesRegex("[A-Za-z0-9_-]{24}"));
  // Whole-output match with the path, password, fingerprint prefix and expiry date spliced in.
  // rows() ends in its own newline, so the "\n" after the date leaves the blank line before the
  // SAVE warning.
  EXPECT_EQ(enrolled.out,
            "  Using CA: E2E Issuing CA\n"
            "  Generating admin key pair...\n"
            "  Issuing admin certificate...\n"
            "\n"
            "═══ ADMIN CERTIFICATE GENERATED ═══\n"
            "\n"
            "  PFX file:     " + pfx.string() + "\n"
            "  PFX password: " + password + "\n"
            "  Username:     admin\n"
            "  Fingerprint:  " + fingerprint.substr(0, 16) + "\n"
            "  Expires:      " + rows("SELECT to_char(not_after, 'YYYY-MM-DD') FROM mtls_user_cert_mappings") +
            "\n"
            "SAVE THE PFX PASSWORD — it will not be shown again.\n"
            "\n");
  // The credential file holds the private key. After masking off the type bits, its mode must be
  // exactly owner read and write, 0600.
  struct stat st {};
  ASSERT_EQ(::stat(pfx.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One line is expected. It shows the default identity and role, the issuing CA's id on the
  // certificate, the mapping's serial equal to the certificate's (t), and the issuing CA's name as
  // the mapping's issuer_dn.
  EXPECT_EQ(rows("SELECT u.username, u.display_name, u.email, r.role_name, c.issuer_id, c.subject_cn, c.profile, "
                 "c.serial = m.serial_number, m.issuer_dn FROM mtls_users u JOIN mtls_user_roles r ON r.user_id = u.id "
                 "JOIN mtls_user_cert_mappings m ON m.user_id = u.id JOIN certificates c ON c.profile = 'admin'"),
            "admin|Administrator|admin@localhost|ca_owner|" + issuing + "|admin@localhost|admin|t|E2E Issuing CA\n");

  // Only the certificate bags are printed (-nokeys). The expectations read the MAC and encryption
  // parameters from standard error and the bag attributes from standard output.
  auto info = testing::run({"openssl", "pkcs12", "-info", "-in", pfx.string(), "-passin", "pass:" + password,
                            "-nokeys"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.err, HasSubstr("MAC: sha256, Iteration 10000"));
  EXPECT_THAT(info.err, HasSubstr("PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"));
  EXPECT_THAT(info.out, HasSubstr("friendlyName: Administrator - GRELK Admin"));
  std::smatch key_id;
  ASSERT_TRUE(std::regex_search(info.out, key_id, std::regex("localKeyID: ([0-9A-F ]+)")));
  // localKeyID is printed as spaced uppercase hex. With the spaces removed and the letters
  // lowered, it must equal the stored fingerprint; for example, "AB CD" becomes "abcd". The
  // fingerprint keeps its newline, so one is appended.
  std::string digits = std::regex_replace(std::string(key_id[1]), std::regex(" "), "");
  std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(digits + "\n", fingerprint);

  const auto admin_pem = dir_ / "admin.pem";
  // Extracts the leaf certificate alone (-clcerts) as PEM for openssl verify.
  auto certificate = testing::run({"openssl", "pkcs12", "-in", pfx.string(), "-passin", "pass:" + password, "-nokeys",
                                   "-clcerts", "-out", admin_pem.string()});
  ASSERT_EQ(certificate.status, 0) << certificate.err;
  // Checks the leaf for TLS client use, with the root as the only trust anchor and the issuing CA
  // only as an untrusted intermediate. The chain must therefore run from the root through the
  // issuing CA to the leaf.
  auto verified = testing::run({"openssl", "verify", "-purpose", "sslclient", "-CAfile", ca_file(root).string(),
                                "-untrusted", ca_file(issuing).string(), admin_pem.string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // A TLS server that trusts the root alone and requires a client
  // certificate: curl presents the credential with its chain.
  auto made_server_key = testing::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir_ / "server.key").string(),
                                       "-out", (dir_ / "server.pem").string(), "-subj", "/CN=localhost", "-days", "1"});
  ASSERT_EQ(made_server_key.status, 0) << made_server_key.err;
  auto handshake = [&](const std::vector<std::string>& client_cert) {
    // Each call starts its own server. Port 0 lets the system choose a port, which is read back
    // from the ACCEPT line. -naccept 1 makes the server exit after one connection. -Verify makes a
    // client certificate mandatory. -www answers with a status page that lists the ciphers.
    Background server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-www", "-Verify", "1",
                       "-CAfile", ca_file(root).string(), "-cert", (dir_ / "server.pem").string(), "-key",
                       (dir_ / "server.key").string()});
    const std::smatch port = server.wait_for(std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"));
    std::vector<std::string> curl = {"curl", "-sS", "-k", "https://127.0.0.1:" + std::string(port[1]) + "/"};
    curl.insert(curl.end(), client_cert.begin(), client_cert.end());
    auto response = testing::run(curl);
    // The server's log, which holds its verification lines, is read only after it has handled its
    // one connection and been finished.
    server.finish();
    return std::make_pair(response, server.output());
  };
  // curl reads the PKCS#12 file, with its password after the colon in --cert.
  auto [accepted, accepted_log] = handshake({"--cert-type", "P12", "--cert", pfx.string() + ":" + password});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_THAT(accepted.out, HasSubstr("Ciphers common between both SSL end points"));
  // The server's verify log must show the administrator's subject at depth 0, followed by a
  // passing result.
  EXPECT_THAT(accepted_log, HasSubstr("depth=0 O = GRELK Administrators, CN = Administrator, emailAddress = "
                                      "admin@localhost\nverify return:1"));
  // With no client certificate the server refuses the handshake, so curl exits nonzero.
  auto refused = handshake({});
  EXPECT_NE(refused.first.status, 0) << refused.first.out;

  // Enrolled once: a second run only says so, unless forced.
  auto again = grelk({"admin", "enroll", "--non-interactive"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "\nAdmin users already exist.\nUse --force to create an additional admin.\n");
  // --force with a new username gets past the "already exist" check. The file name follows the
  // pattern <username>-admin.pfx.
  auto forced = grelk({"admin", "enroll", "--non-interactive", "--force", "--username", "ops", "--display-name",
                       "Ops Person", "--email", "ops@example.test"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(std::filesystem::exists(certs_dir() / "ops-admin.pfx"));
  // Ordered by id, so the first administrator comes first.
  EXPECT_EQ(rows("SELECT string_agg(username, ',' ORDER BY id) FROM mtls_users"), "admin,ops\n");
}

TEST_F(Admin, WithoutAUsableCaBothModesFailBeforeAnyPrompt) {
  const std::string root = make_ca("Keyless Root");
  copy_cas_to_database();
  // Every synced CA loses its key, so none of them can sign.
  database_.psql("UPDATE ca_state SET encrypted_private_key = NULL");
  // A second CA row whose key column is set while its other unnamed columns, including any
  // certificate, are left to their defaults. Enroll must refuse this row as well.
  database_.psql("INSERT INTO ca_state (ca_id, ca_type, common_name, encrypted_private_key, algorithm) "
                 "SELECT 'no-cert', 'root', 'No Certificate', decode('00', 'hex'), 'ECDSA P-256'");
  // Both the non-interactive and the wizard form exit with status 1 and this one message. The
  // wizard form runs without a terminal here and still fails before asking anything.
  for (const auto& args : {std::vector<std::string>{"admin", "enroll", "--non-interactive"},
                           std::vector<std::string>{"admin", "enroll"}}) {
    auto refused = grelk(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: No CA available for issuing admin certificates. Create a CA first.\n");
  }
  // A username containing path separators also fails. Afterwards there is neither a credential
  // directory nor any certificate row.
  auto bad_name = grelk({"admin", "enroll", "--non-interactive", "--username", "../../etc/x"});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_FALSE(std::filesystem::exists(certs_dir()));
  EXPECT_EQ(rows("SELECT count(*) FROM certificates"), "0\n");
}

TEST_F(Admin, WizardOnATerminalAsksUntilEachAnswerIsAcceptedAndEnrolls) {
  const std::string root = make_ca("E2E Root CA");
  const std::string issuing = make_ca("E2E Issuing CA", root);
  copy_cas_to_database();

  {
    auto wizard = terminal({"admin", "enroll"});
    // The wizard starts with a menu of the synced CAs and shows its enrollment banner only after a
    // CA is chosen.
    ASSERT_TRUE(wizard->wait_for("Select CA for admin certificates"));
    ASSERT_TRUE(wizard->wait_for("E2E Issuing CA"));
    ASSERT_TRUE(wizard->wait_for("E2E Root CA"));
    wizard->type(kDown + kDown + "\r");  // nothing is marked before the first arrow: the second CA
    ASSERT_TRUE(wizard->wait_for("GRELK ADMIN ENROLLMENT"));
    ASSERT_TRUE(wizard->wait_for("Admin username"));
    // Each rejected answer brings the same prompt back. "op" is too short. " ops" starts with a
    // space, which the character check refuses instead of trimming.
    wizard->type("op\r");
    ASSERT_TRUE(wizard->wait_for("Username must be at least 3 characters"));
    wizard->type(" ops\r");
    ASSERT_TRUE(wizard->wait_for("Username can only contain letters, numbers, underscore, hyphen"));
    wizard->type("ops_admin\r");
    ASSERT_TRUE(wizard->wait_for("Display name"));
    wizard->type("\r");  // the username
    ASSERT_TRUE(wizard->wait_for("Email address"));
    // The wizard refuses this address, even though non-interactive enrollment stores
    // admin@localhost.
    wizard->type("ops@localhost\r");
    ASSERT_TRUE(wizard->wait_for("Invalid email format"));
    wizard->type("ops@example.test\r");
    ASSERT_TRUE(wizard->wait_for("Key algorithm"));
    wizard->type(kDown + kDown + "\r");  // ECDSA P-384
    ASSERT_TRUE(wizard->wait_for("PFX password"));
    // "short" has 5 characters and is refused. "long enough" has 11 and is accepted. The
    // confirmation typed next differs in one letter.
    wizard->type("short\r");
    ASSERT_TRUE(wizard->wait_for("Password must be at least 8 characters"));
    wizard->type("long enough\r");
    ASSERT_TRUE(wizard->wait_for("Confirm password"));
    wizard->type("long enougH\r");
    ASSERT_TRUE(wizard->wait_for("Passwords do not match"));
    wizard->type("long enough\r");
    ASSERT_TRUE(wizard->wait_for("Confirm password"));
    wizard->type("long enough\r");
    // The lines end in \r\n because they come through a terminal. The display name was defaulted
    // to the username.
    ASSERT_TRUE(wizard->wait_for("  Username: ops_admin\r\n  Display Name: ops_admin\r\n  Email: ops@example.test\r\n"
                                 "  Key Algorithm: EcdsaP384\r\n  Certificate Validity: 365 days"));
    ASSERT_TRUE(wizard->wait_for("Proceed with enrollment?"));
    wizard->type("\r");  // yes by default
    ASSERT_TRUE(wizard->wait_for("Generating key pair...\r\nIssuing certificate...\r\nCreating PFX file...\r\n"
                                 "Registering user..."));
    ASSERT_TRUE(wizard->wait_for("ENROLLMENT COMPLETE"));
    ASSERT_TRUE(wizard->wait_for((certs_dir() / "ops_admin-admin.pfx").string()));
    EXPECT_EQ(wizard->finish(), 0) << wizard->screen();
  }
  // The wizard's PFX opens with the password typed at the prompt.
  auto opened = testing::run({"openssl", "pkcs12", "-in", (certs_dir() / "ops_admin-admin.pfx").string(), "-passin",
                              "pass:long enough", "-nokeys", "-clcerts"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto fields = testing::run({"openssl", "x509", "-noout", "-issuer", "-subject", "-text"}, opened.out);
  // The certificate was issued by the root picked in the menu, not by the issuing CA that
  // non-interactive mode uses, and it carries a P-384 key.
  EXPECT_THAT(fields.out, HasSubstr("issuer=O = GRELK PKI, CN = E2E Root CA"));
  EXPECT_THAT(fields.out, HasSubstr("subject=O = GRELK Administrators, CN = ops_admin, emailAddress = ops@example.test"));
  EXPECT_THAT(fields.out, HasSubstr("ASN1 OID: secp384r1"));
  // An unconstrained join of users and certificates. It returns a single line only because each
  // table holds one row.
  EXPECT_EQ(rows("SELECT u.username, u.display_name, c.issuer_id FROM mtls_users u, certificates c"),
            "ops_admin|ops_admin|" + root + "\n");

  // Declined at the end: nothing is written.
  database_.psql("DELETE FROM mtls_user_roles");
  {
    auto declined = terminal({"admin", "enroll"});
    ASSERT_TRUE(declined->wait_for("Select CA for admin certificates"));
    // One arrow this time, which selects the first CA.
    declined->type(kDown + "\r");
    for (const char* answer : {"Admin username", "Display name", "Email address"}) {
      ASSERT_TRUE(declined->wait_for(answer));
      declined->type(std::string(answer) == "Email address" ? "x@y.z\r" : "nobody\r");
    }
    ASSERT_TRUE(declined->wait_for("Key algorithm"));
    declined->type(kDown + "\r");
    ASSERT_TRUE(declined->wait_for("PFX password"));
    declined->type("12345678\r");
    ASSERT_TRUE(declined->wait_for("Confirm password"));
    declined->type("12345678\r");
    ASSERT_TRUE(declined->wait_for("Proceed with enrollment?"));
    // "n" declines the final question, and the command ends with status 1.
    declined->type("n");
    ASSERT_TRUE(declined->wait_for("Error: Enrollment cancelled"));
    EXPECT_EQ(declined->finish(), 1) << declined->screen();
  }
  // Still only the first enrollment's certificate and user. The declined run wrote no rows and no
  // file.
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM certificates) || ' ' || (SELECT count(*) FROM mtls_users)"), "1 1\n");
  EXPECT_FALSE(std::filesystem::exists(certs_dir() / "nobody-admin.pfx"));
}

TEST_F(Admin, ListShowsEachActiveOwnerWithItsActiveCertificates) {
  // With no users, list still succeeds and points to enroll.
  auto empty = grelk({"admin", "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "\n═══ GRELK Administrators ═══\n\n  No administrators found.\n\n  Run: grelk-shell admin enroll\n");

  // Six users, one per case. Alice has an active and an inactive mapping. Bob has an inactive
  // role. Carol has an expired certificate. Dave has a fingerprint shorter than 16 characters. Eve
  // is an inactive user. Frank has only a viewer role. The expected output shows Bob without email
  // or certificate lines, and leaves out Eve and Frank.
  database_.psql(
      "INSERT INTO mtls_users (id, username, display_name, email, is_active) VALUES "
      "(1, 'alice', 'Alice A', 'alice@example.test', true), (2, 'bob', 'Bob', NULL, true), "
      "(3, 'carol', 'Carol', 'carol@example.test', true), (4, 'dave', 'Dave', 'dave@example.test', true), "
      "(5, 'eve', 'Eve', 'eve@example.test', false), (6, 'frank', 'Frank', NULL, true);"
      "INSERT INTO mtls_user_roles (user_id, role_name, is_active) VALUES (1, 'ca_owner', true), "
      "(2, 'ca_owner', false), (3, 'ca_owner', true), (4, 'ca_owner', true), (5, 'ca_owner', true), "
      "(6, 'viewer', true);"
      "INSERT INTO mtls_user_cert_mappings (user_id, cert_fingerprint, subject_dn, issuer_dn, serial_number, "
      "not_before, not_after, is_active, last_used_at) VALUES "
      "(1, repeat('ab', 32), 'CN=Alice A', 'CA', '01', now(), now() + interval '29 days 5 hours', true, "
      "'2026-03-04 05:06:59+00'), "
      "(1, repeat('cd', 32), 'CN=Alice A', 'CA', '02', now(), now() + interval '300 days', false, NULL), "
      "(3, repeat('ef', 32), 'CN=Carol', 'CA', '03', now(), now() - interval '2 days 5 hours', true, NULL), "
      "(4, 'short', 'CN=Dave', 'CA', '04', now(), now() + interval '31 days 5 hours', true, NULL), "
      "(5, repeat('01', 32), 'CN=Eve', 'CA', '05', now(), now() + interval '300 days', true, NULL)");
  auto date = [&](const std::string& user) {
    // Expiry date of the user's active mapping. The first ten characters are YYYY-MM-DD, without
    // psql's newline.
    return rows("SELECT to_char(m.not_after, 'YYYY-MM-DD') FROM mtls_user_cert_mappings m JOIN mtls_users u "
                "ON u.id = m.user_id WHERE m.is_active AND u.username = '" + user + "'")
        .substr(0, 10);
  };
  // The colors under test are a bold heading, bold cyan names, red for 29 days and for an expired
  // certificate, and green for 31. The 5 extra hours in each interval show the day count is
  // truncated: 29 days 5 hours prints 29, and 2 days 5 hours past prints -2, not -3.
  auto listed = grelk({"admin", "list"}, {"CLICOLOR_FORCE=1"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Fingerprints longer than 16 characters are cut to 16 and followed by "...", while "short"
  // prints whole. The last login is shown to the minute, with seconds dropped.
  EXPECT_EQ(listed.out,
            "\n\x1b[1m═══ GRELK Administrators ═══\x1b[0m\n\n"
            "  \x1b[1;36malice\x1b[0m (Alice A)\n"
            "    Email: alice@example.test\n"
            "    Cert: abababababababab...\n"
            "    Expires: " + date("alice") + " (\x1b[31m29 days\x1b[0m)\n"
            "    Last login: 2026-03-04 05:06\n\n"
            "  \x1b[1;36mbob\x1b[0m (Bob)\n\n"
            "  \x1b[1;36mcarol\x1b[0m (Carol)\n"
            "    Email: carol@example.test\n"
            "    Cert: efefefefefefefef...\n"
            "    Expires: " + date("carol") + " (\x1b[31m-2 days\x1b[0m)\n\n"
            "  \x1b[1;36mdave\x1b[0m (Dave)\n"
            "    Email: dave@example.test\n"
            "    Cert: short\n"
            "    Expires: " + date("dave") + " (\x1b[32m31 days\x1b[0m)\n\n");

  // A row that does not read fails the listing before anything is printed.
  database_.psql("ALTER TABLE mtls_users ALTER COLUMN display_name DROP NOT NULL; "
                 "UPDATE mtls_users SET display_name = NULL WHERE id = 2");
  // With Bob's display name NULL, list exits with status 1, prints nothing to standard output, and
  // names the column in its error.
  auto unreadable = grelk({"admin", "list"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_THAT(unreadable.err, HasSubstr("Error: column \"display_name\""));
}

TEST_F(Admin, RevokeAsksThenSwitchesTheAdministratorAndItsCertificatesOff) {
  const std::string root = make_ca("E2E Root CA");
  copy_cas_to_database();
  ASSERT_EQ(grelk({"admin", "enroll", "--non-interactive"}).status, 0);
  // The state query gives one line per user and role: user active, all mappings active (bool_and),
  // role active. It stays one line while there is a single user with a single role.
  const std::string active = "admin|t|t|t\n";
  const std::string state_sql =
      "SELECT u.username, u.is_active, bool_and(m.is_active), r.is_active FROM mtls_users u "
      "JOIN mtls_user_cert_mappings m ON m.user_id = u.id JOIN mtls_user_roles r ON r.user_id = u.id "
      "GROUP BY u.username, u.is_active, r.is_active";

  // An unknown name fails without prompting.
  auto unknown = grelk({"admin", "revoke", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: Admin 'nobody' not found\n");

  // Enter takes the default and cancels with status 0. Escape is reported as a quit the prompt
  // does not allow, with status 1. In both cases every row stays active.
  for (const std::string& keys : {std::string("\r"), std::string("\x1b")}) {
    auto revoke = terminal({"admin", "revoke", "admin"});
    ASSERT_TRUE(revoke->wait_for("Revoke certificate for admin (Administrator)? This cannot be undone."));
    revoke->type(keys);
    if (keys == "\r") {
      ASSERT_TRUE(revoke->wait_for("Cancelled."));
      EXPECT_EQ(revoke->finish(), 0) << revoke->screen();
    } else {
      ASSERT_TRUE(revoke->wait_for("Error: Quit not allowed in this case"));
      EXPECT_EQ(revoke->finish(), 1) << revoke->screen();
    }
    EXPECT_EQ(rows(state_sql), active);
  }

  // Three more certificates of the administrator: one revoked already and
  // one the mirror does not hold (both passed over: nothing is recorded for
  // them), one whose revocation the database refuses (left as it was).
  database_.psql(
      "INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
      "not_before, not_after, revoked) VALUES ('0a0a', 'x', 'CN=x', '" + root + "', '\\x00', 'ECDSA P-256', 'admin', "
      "now(), now(), true), ('0bad', 'y', 'CN=y', '" + root + "', '\\x00', 'ECDSA P-256', 'admin', now(), now(), false);"
      "INSERT INTO mtls_user_cert_mappings (user_id, cert_fingerprint, subject_dn, issuer_dn, serial_number, "
      "not_before, not_after) SELECT id, serial, 'CN=x', 'E2E Root CA', serial, now(), now() "
      "FROM mtls_users, (VALUES ('0a0a'), ('0bad'), ('0c0c')) AS s (serial);"
      "CREATE FUNCTION refuse_0bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.serial = '0bad' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse_0bad BEFORE INSERT ON revocations FOR EACH ROW EXECUTE FUNCTION refuse_0bad()");
  {
    // The revoke carries on past the refused certificate. It warns about it, reports the
    // administrator revoked, and exits with status 1 because one certificate stayed valid. The
    // passed-over serials never appear on the screen.
    auto revoke = terminal({"admin", "revoke", "admin"});
    ASSERT_TRUE(revoke->wait_for("This cannot be undone."));
    revoke->type("y");
    ASSERT_TRUE(revoke->wait_for("Warning: Failed to revoke certificate 0bad: Database error: refused by the test"));
    ASSERT_TRUE(revoke->wait_for("✓ Admin 'admin' has been revoked."));
    ASSERT_TRUE(revoke->wait_for("Error: Not every certificate of admin 'admin' could be revoked"));
    EXPECT_EQ(revoke->finish(), 1) << revoke->screen();
    EXPECT_THAT(revoke->screen(), Not(HasSubstr("0a0a")));
    EXPECT_THAT(revoke->screen(), Not(HasSubstr("0c0c")));
  }
  // 0c0c has no certificates row, so only two lines come back: 0a0a still revoked and 0bad still
  // valid.
  EXPECT_EQ(rows("SELECT serial, revoked FROM certificates WHERE serial IN ('0a0a', '0bad', '0c0c') ORDER BY serial"),
            "0a0a|t\n0bad|f\n");
  // The user and its mappings are off, but the role row stays active.
  EXPECT_EQ(rows(state_sql), "admin|f|f|t\n");
  // Only the enrolled certificate was revoked here. Its reason is privilegeWithdrawn, which is
  // code 9 among the X.509 CRL reason codes recorded in revocation_events.
  EXPECT_EQ(rows("SELECT c.revoked, r.reason, r.revoked_by, r.comment, r.invalidity_date IS NULL, r.issuer_id, "
                 "e.reason_code FROM certificates c JOIN revocations r ON r.serial = c.serial "
                 "JOIN revocation_events e ON e.certificate_serial = c.serial"),
            "t|privilegeWithdrawn|admin revoke|Administrator revoked|t|" + root + "|9\n");
  EXPECT_EQ(rows("SELECT count(*) FROM revocations"), "1\n");
  // Already missing from the list, even though one certificate is still valid.
  EXPECT_THAT(grelk({"admin", "list"}).out, HasSubstr("No administrators found."));

  // The certificate left unrevoked keeps the revoke open: the next one
  // finishes it, and then there is nothing left to find.
  database_.psql("DROP TRIGGER refuse_0bad ON revocations");
  // Once the trigger is dropped, the admin is found again because 0bad is still valid. The revoke
  // finishes it and writes an audit row with "admin revoke" as the actor.
  revoke_enrolled_admin();
  EXPECT_EQ(rows("SELECT r.serial, c.revoked, a.actor FROM revocations r JOIN certificates c ON c.serial = r.serial "
                 "JOIN audit_log a ON a.target_id = r.serial AND a.action = 'certificate_revoked' "
                 "WHERE r.serial = '0bad'"),
            "0bad|t|admin revoke\n");
  EXPECT_EQ(rows("SELECT count(*) FROM revocations"), "2\n");
  // With nothing left valid, the name is no longer found.
  EXPECT_EQ(grelk({"admin", "revoke", "admin"}).err, "Error: Admin 'admin' not found\n");
}

// An administrator switched off with its mappings while its certificate
// stays valid (what a revoke that commits the user before the certificates
// leaves when it is killed in between) is a revoke left half done: `admin
// revoke` finishes it. A user switched off with no certificate left to
// revoke (none the mirror holds, or all revoked) is not found.
TEST_F(Admin, RevokeFinishesAnAdministratorSwitchedOffWithItsCertificateValid) {
  make_ca("E2E Root CA");
  copy_cas_to_database();
  ASSERT_EQ(grelk({"admin", "enroll", "--non-interactive"}).status, 0);
  // Builds the half-done state by hand: the admin's user and mapping are off while its certificate
  // stays valid. Ghost's only mapping is off and points at serial ffff, which has no certificates
  // row.
  database_.psql(
      "UPDATE mtls_user_cert_mappings SET is_active = false; UPDATE mtls_users SET is_active = false;"
      "INSERT INTO mtls_users (username, display_name, email, is_active) VALUES ('ghost', 'Ghost', 'g@x.test', false);"
      "INSERT INTO mtls_user_cert_mappings (user_id, cert_fingerprint, subject_dn, issuer_dn, serial_number, "
      "not_before, not_after, is_active) SELECT id, 'ghost', 'CN=Ghost', 'E2E Root CA', 'ffff', now(), now(), false "
      "FROM mtls_users WHERE username = 'ghost'");
  // Ghost has nothing left to revoke, so it is reported as not found.
  auto ghost = grelk({"admin", "revoke", "ghost"});
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.err, "Error: Admin 'ghost' not found\n");

  // Finishes the half-done admin, writing a revocation, an event and an audit row for the mapped
  // certificate, each with the reason privilegeWithdrawn.
  revoke_enrolled_admin();
  EXPECT_EQ(rows("SELECT c.revoked, r.reason, r.revoked_by, e.reason_code, a.actor, a.details->>'reason' "
                 "FROM mtls_user_cert_mappings m JOIN certificates c ON c.serial = m.serial_number "
                 "JOIN revocations r ON r.serial = c.serial JOIN revocation_events e ON e.certificate_serial = c.serial "
                 "JOIN audit_log a ON a.target_id = c.serial AND a.action = 'certificate_revoked'"),
            "t|privilegeWithdrawn|admin revoke|9|admin revoke|privilegeWithdrawn\n");
  // bool_or over every user and mapping, Ghost included: none is active.
  EXPECT_EQ(rows("SELECT bool_or(u.is_active), bool_or(m.is_active) FROM mtls_users u "
                 "JOIN mtls_user_cert_mappings m ON m.user_id = u.id"),
            "f|f\n");
  auto again = grelk({"admin", "revoke", "admin"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: Admin 'admin' not found\n");
}

// `admin revoke` killed (SIGKILL, injected by strace) at each message it
// sends to the server in turn, from its login to its last statement, with
// two certificates to revoke: every kill leaves the administrator as it was
// or revoked with both certificates and their audit rows.
TEST_F(Admin, RevokeKilledAtEachStatementLeavesTheAdministratorAsItWasOrRevoked) {
  const std::string root = make_ca("E2E Root CA");
  copy_cas_to_database();
  ASSERT_EQ(grelk({"admin", "enroll", "--non-interactive"}).status, 0);
  // Adds a second certificate and mapping for the admin, so each revoke has two to process and a
  // kill can fall between them.
  database_.psql(
      "INSERT INTO certificates (serial, subject_cn, subject_dn, issuer_id, certificate_der, algorithm, profile, "
      "not_before, not_after) VALUES ('0b0b', 'x', 'CN=x', '" + root + "', '\\x00', 'ECDSA P-256', 'admin', now(), "
      "now()); INSERT INTO mtls_user_cert_mappings (user_id, cert_fingerprint, subject_dn, issuer_dn, serial_number, "
      "not_before, not_after) SELECT id, '0b0b', 'CN=x', 'E2E Root CA', '0b0b', now(), now() FROM mtls_users");
  // Runs before every round and restores the enrolled state: user and mappings active, nothing
  // revoked, and no revocation, event or revocation audit row.
  const std::string reset =
      "UPDATE mtls_users SET is_active = true; UPDATE mtls_user_cert_mappings SET is_active = true;"
      "UPDATE certificates SET revoked = false; TRUNCATE revocations, revocation_events;"
      "DELETE FROM audit_log WHERE action = 'certificate_revoked'";
  // Active users and mappings, revoked certificates, revocations, events
  // and audit rows.
  const std::string state_sql =
      "SELECT (SELECT count(*) FROM mtls_users WHERE is_active), (SELECT count(*) FROM mtls_user_cert_mappings "
      "WHERE is_active), (SELECT count(*) FROM certificates WHERE revoked), (SELECT count(*) FROM revocations), "
      "(SELECT count(*) FROM revocation_events), (SELECT count(*) FROM audit_log WHERE action = "
      "'certificate_revoked')";
  // Read in the state query's order: 1 active user, 2 active mappings and no revocation records
  // before the revoke; after it, none active and 2 of each revocation record.
  const std::string as_it_was = "1|2|0|0|0|0\n";
  const std::string revoked = "0|0|2|2|2|2\n";

  int kills = 0;
  int half_done = 0;
  std::map<std::string, int> outcomes;
  // Round N kills the process at its Nth sendto, for N = 1, 2, 3 and so on. The first round that
  // is not killed has passed the last message and ends the loop. 199 is only an upper bound.
  for (int at = 1; at < 200; ++at) {
    database_.psql(reset);
    int status = 0;
    {
      std::vector<std::string> launcher = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
      for (const std::string& assignment : env()) launcher.push_back(assignment);
      // strace follows child processes (-f), stays quiet (-qq), discards its trace and watches
      // only sendto.
      for (const char* word : {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=sendto"}) {
        launcher.push_back(word);
      }
      launcher.push_back("-e");
      launcher.push_back("inject=sendto:signal=KILL:when=" + std::to_string(at));
      PtySession revoke({"-s", state_dir().string(), "--database-url", database_.url(), "admin", "revoke", "admin"},
                        launcher);
      // A kill before the prompt ends the session, and then no key is typed.
      if (revoke.wait_for_unless_ended("This cannot be undone.")) revoke.type("y");
      status = revoke.finish();
      // The session reports a kill as 128 plus the signal, which is 137 for SIGKILL. Any other
      // status must be a complete revoke with exit 0.
      if (status != 128 + SIGKILL) {
        EXPECT_EQ(status, 0) << revoke.screen();
        EXPECT_THAT(revoke.screen(), HasSubstr("✓ Admin 'admin' has been revoked."));
      }
    }
    const std::string after = rows(state_sql);
    // The run that was not killed must leave everything revoked, and it ends the loop.
    if (status != 128 + SIGKILL) {
      EXPECT_EQ(after, revoked);
      break;
    }
    ++kills;
    // Every kill must leave one of the two whole states. Anything else counts as half done and
    // fails, naming the message number.
    if (after == as_it_was) {
      ++outcomes["as it was"];
    } else if (after == revoked) {
      ++outcomes["revoked"];
      // The next revoke finds nothing left to do (from the state as it was,
      // it does the whole revoke, as the last round shows).
      EXPECT_EQ(grelk({"admin", "revoke", "admin"}).err, "Error: Admin 'admin' not found\n") << at;
    } else {
      ++half_done;
      ADD_FAILURE() << "killed at message " << at << ", left: " << after;
    }
  }
  // Prints the tallies so the spread of kills is visible in the test log.
  std::printf("admin revoke killed %d times, %d left a half-done revoke, outcomes: %d as it was, %d revoked\n",
              kills, half_done, outcomes["as it was"], outcomes["revoked"]);
  // Kills before and after the commit both happened.
  EXPECT_GT(outcomes["as it was"], 0);
  // A kill after the commit must also leave the whole revoke.
  EXPECT_GT(outcomes["revoked"], 0);
  EXPECT_EQ(half_done, 0);
}

TEST_F(Admin, ReenrollSettlesTheCaFirstThenDeactivatesTheCertificates) {
  make_ca("E2E Root CA");
  copy_cas_to_database();
  ASSERT_EQ(grelk({"admin", "enroll", "--non-interactive"}).status, 0);
  // With no CA rows at all, reenroll must fail after its confirmation without deactivating the
  // mapping.
  database_.psql("DELETE FROM ca_state");
  {
    auto reenroll = terminal({"admin", "reenroll", "admin"});
    ASSERT_TRUE(reenroll->wait_for("→ Re-enrolling admin: admin (Administrator)"));
    ASSERT_TRUE(reenroll->wait_for("Proceed with re-enrollment?"));
    reenroll->type("\r");
    ASSERT_TRUE(reenroll->wait_for("Error: No CA available for issuing admin certificates. Create a CA first."));
    EXPECT_EQ(reenroll->finish(), 1) << reenroll->screen();
  }
  // The mapping is still active, so deactivation comes only after a CA is found.
  EXPECT_EQ(rows("SELECT is_active FROM mtls_user_cert_mappings"), "t\n");

  // After a fresh sync, the same confirmation proceeds.
  copy_cas_to_database();
  {
    auto reenroll = terminal({"admin", "reenroll", "admin"});
    ASSERT_TRUE(reenroll->wait_for("Proceed with re-enrollment?"));
    reenroll->type("y");
    ASSERT_TRUE(reenroll->wait_for("Using CA: E2E Root CA"));
    ASSERT_TRUE(reenroll->wait_for("✓ Old certificates have been deactivated."));
    ASSERT_TRUE(reenroll->wait_for("Note: Use the same username 'admin' and email 'admin@localhost'"));
    EXPECT_EQ(reenroll->finish(), 0) << reenroll->screen();
  }
  // The user stays active while its mapping is off. List still shows the user, with no Cert line,
  // and enroll without --force still reports existing admins.
  EXPECT_EQ(rows("SELECT u.is_active, m.is_active FROM mtls_users u JOIN mtls_user_cert_mappings m ON m.user_id = u.id"),
            "t|f\n");
  auto listed = grelk({"admin", "list"});
  EXPECT_THAT(listed.out, HasSubstr("  admin (Administrator)\n    Email: admin@localhost\n\n"));
  EXPECT_THAT(listed.out, Not(HasSubstr("Cert:")));
  EXPECT_EQ(grelk({"admin", "enroll", "--non-interactive"}).out,
            "\nAdmin users already exist.\nUse --force to create an additional admin.\n");

  // A NULL email is printed as "(none)" in the closing note.
  database_.psql("UPDATE mtls_users SET email = NULL");
  {
    auto reenroll = terminal({"admin", "reenroll", "admin"});
    ASSERT_TRUE(reenroll->wait_for("Proceed with re-enrollment?"));
    reenroll->type("y");
    ASSERT_TRUE(reenroll->wait_for("Note: Use the same username 'admin' and email '(none)'"));
    EXPECT_EQ(reenroll->finish(), 0) << reenroll->screen();
  }
}

// Whether the credential file opens with the password, as openssl reads it.
bool opens_with(const std::filesystem::path& pfx, const std::string& password) {
  // Reads only the client certificate (-nokeys -clcerts). A wrong password or an unreadable file
  // makes openssl exit nonzero, which gives false.
  return testing::run({"openssl", "pkcs12", "-in", pfx.string(), "-passin", "pass:" + password, "-nokeys", "-clcerts"})
             .status == 0;
}

// `admin enroll --force` with the name of an administrator who still holds
// an active certificate would write a second user and over that
// administrator's credential file: it is refused until the name is released
// by `admin reenroll` or `admin revoke`, and the earlier file is then kept.
TEST_F(Admin, AUsernameInUseIsRefusedUntilReleasedAndTheEarlierFileIsKept) {
  make_ca("E2E Root CA");
  copy_cas_to_database();
  // Always uses --force, so the existing-admins check passes and only the username check can
  // refuse.
  auto enroll = [&](const std::string& username) {
    return grelk({"admin", "enroll", "--non-interactive", "--force", "--username", username, "--email",
                  username + "@example.test"});
  };
  auto pfx = [&](const std::string& username) { return certs_dir() / (username + "-admin.pfx"); };
  // Number of users, then number of certificates, as one line.
  auto counts = [&] {
    return rows("SELECT (SELECT count(*) FROM mtls_users) || ' ' || (SELECT count(*) FROM certificates)");
  };
  std::map<std::string, std::string> passwords;
  // Enrolls ops and dev first and keeps each password, so their files can be opened after they are
  // kept.
  for (const char* username : {"ops", "dev"}) {
    auto enrolled = enroll(username);
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    passwords[username] = value_of(enrolled.out, "  PFX password:");
  }

  // ops still has an active certificate, so the run is refused. No row is written, the file at its
  // path still opens, and no .old copy is made.
  auto again = enroll("ops");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: Admin 'ops' already has an active certificate (grelk-shell admin reenroll ops switches it off)\n");
  EXPECT_EQ(counts(), "2 2\n");
  EXPECT_TRUE(opens_with(pfx("ops"), passwords["ops"]));
  EXPECT_FALSE(std::filesystem::exists(pfx("ops").string() + ".old"));

  // A file that no user of the name holds (an enrollment stopped before
  // its user rows leaves one) is kept as ".old", and the name enrolled;
  // anything but a regular file there is refused.
  testing::write_file(pfx("stray"), "someone else's");
  auto stray = enroll("stray");
  ASSERT_EQ(stray.status, 0) << stray.err;
  EXPECT_THAT(stray.out, HasSubstr("  Kept the file that was there as " + pfx("stray").string() + ".old\n"));
  EXPECT_EQ(testing::read_file(pfx("stray").string() + ".old"), "someone else's");
  EXPECT_TRUE(opens_with(pfx("stray"), value_of(stray.out, "  PFX password:")));
  // A symlink at the path, pointing at ops's credential, is refused instead of being kept. The
  // counts show stray enrolled and linked not.
  std::filesystem::create_symlink(pfx("ops"), pfx("linked"));
  auto linked = enroll("linked");
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "Error: Refusing to replace existing file: " + pfx("linked").string() + "\n");
  EXPECT_EQ(counts(), "3 3\n");

  // The wizard says why at its username prompt and asks again.
  {
    // At its username prompt the wizard gives both reasons for refusing and asks again. It moves
    // on to Display name for newcomer. The block ends there, and the counts show that nothing was
    // written.
    auto wizard = terminal({"admin", "enroll", "--force"});
    ASSERT_TRUE(wizard->wait_for("Admin username"));
    wizard->type("ops\r");
    ASSERT_TRUE(wizard->wait_for("Admin 'ops' already has an active certificate"));
    wizard->type("linked\r");
    ASSERT_TRUE(wizard->wait_for("Refusing to replace existing file: " + pfx("linked").string()));
    wizard->type("newcomer\r");
    ASSERT_TRUE(wizard->wait_for("Display name"));
  }
  EXPECT_EQ(counts(), "3 3\n");

  // Released, the name is enrolled again beside its earlier user; the
  // earlier file stays as ".old" and still opens with its password.
  struct Release {
    std::string username;
    std::string command;
    std::string question;
  };
  const Release releases[] = {{"ops", "reenroll", "Proceed with re-enrollment?"},
                              {"dev", "revoke", "This cannot be undone."}};
  // After each release, the name is enrolled again. That leaves two user rows of the name, with
  // only the new one holding an active mapping. The new file is at the path, and the earlier one
  // is at .old and opens with its first password.
  for (const auto& [username, release, question] : releases) {
    {
      auto released = terminal({"admin", release, username});
      ASSERT_TRUE(released->wait_for(question));
      released->type("y");
      EXPECT_EQ(released->finish(), 0) << released->screen();
    }
    auto enrolled = enroll(username);
    ASSERT_EQ(enrolled.status, 0) << release << ": " << enrolled.err;
    const std::string password = value_of(enrolled.out, "  PFX password:");
    EXPECT_TRUE(opens_with(pfx(username), password)) << release;
    EXPECT_TRUE(opens_with(pfx(username).string() + ".old", passwords[username])) << release;
    EXPECT_EQ(rows("SELECT count(*) FROM mtls_users WHERE username = '" + username + "'"), "2\n") << release;
    EXPECT_EQ(rows("SELECT count(*) FROM mtls_users u JOIN mtls_user_cert_mappings m ON m.user_id = u.id "
                   "WHERE u.username = '" + username + "' AND u.is_active AND m.is_active"),
              "1\n")
        << release;
  }
}

// Enrollment writes its credential file outside the state directory and
// then the certificate and user rows. Killed at each call that changes a
// file or sends a statement, it left either a temporary file holding the
// key of an unrevoked administrator certificate, or a credential file
// without user rows that blocked the name for good, or a certificate row
// that no user maps to. The next enrollment of the name removes the first,
// keeps the second as ".old", and enrolls; the third never happens.
TEST_F(Admin, EnrollmentKilledAtEachFileStepIsCompletedByTheNextOne) {
  // Skipped, not failed, where strace cannot trace.
  if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  make_ca("E2E Root CA");
  copy_cas_to_database();
  // A name not used before, so the username check never refuses it.
  const std::vector<std::string> enroll = {"-s", state_dir().string(), "--database-url", database_.url(),
                                           "admin", "enroll", "--non-interactive", "--username", "newadm"};
  const auto pfx = certs_dir() / "newadm-admin.pfx";
  // The first lambda resets the state and runs enroll behind the launcher it is given, returning
  // the exit status. The second judges what a run left behind: an empty string means the state is
  // whole, and anything else describes what is wrong.
  const Tally tally = kill_at_every_step(
      "admin enroll", dir_.path(),
      [&](const std::vector<std::string>& launcher) {
        // Clears every user row, every admin certificate and the credential directory, so each run
        // starts with only the synced CA.
        rows("DELETE FROM mtls_user_cert_mappings; DELETE FROM mtls_user_roles; DELETE FROM mtls_users; "
             "DELETE FROM certificates WHERE profile = 'admin'");
        std::filesystem::remove_all(certs_dir());
        std::vector<std::string> argv = launcher;
        const auto command = grelk_command(enroll, env());
        argv.insert(argv.end(), command.begin(), command.end());
        return testing::run(argv).status;
      },
      [&]() -> std::string {
        const std::string active = "SELECT count(*) FROM mtls_users u JOIN mtls_user_cert_mappings m ON "
                                   "m.user_id = u.id WHERE u.username = 'newadm' AND u.is_active AND m.is_active";
        const std::string unmapped =
            "SELECT count(*) FROM certificates c WHERE c.profile = 'admin' AND NOT c.revoked AND NOT EXISTS "
            "(SELECT 1 FROM mtls_user_cert_mappings m WHERE m.serial_number = c.serial)";
        // The rows went in before the kill. The run must then have left no hidden entry, no
        // unmapped certificate and a regular credential file.
        if (rows(active) == "1\n") {
          // Killed once the rows were in: enrolled, with its file.
          if (auto left = hidden_entries(certs_dir()); !left.empty()) return "left in admin-certs: " + joined(left);
          if (rows(unmapped) != "0\n") return "an unrevoked administrator certificate that no user holds";
          return std::filesystem::is_regular_file(pfx) ? "" : "enrolled without its credential file";
        }
        // Otherwise the next enrollment must complete. A file already at the path before that
        // rerun must be reported as kept.
        const bool file_was_there = std::filesystem::exists(pfx);
        auto again = run_grelk(enroll, "", env());
        if (again.status != 0) return "the next enrollment failed: " + again.err;
        if (auto left = hidden_entries(certs_dir()); !left.empty()) return "left in admin-certs: " + joined(left);
        if (!opens_with(pfx, value_of(again.out, "  PFX password:"))) return "the credential file does not open";
        if (file_was_there && again.out.find("Kept the file that was there as " + pfx.string() + ".old") ==
                                  std::string::npos) {
          return "the earlier file was kept without a word: " + again.out;
        }
        if (rows(active) != "1\n") {
          // Exactly one active user with an active mapping for the name.
          return "not one active administrator with its certificate";
        }
        if (rows(unmapped) != "0\n") return "an unrevoked administrator certificate that no user holds";
        return "";
      },
      Changes::FilesAndDatabase);
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// The files kept beside `pfx` ("<pfx>.old", "<pfx>.old.2", ...) in the order
// of their numbers: each one's name and bytes.
std::vector<std::pair<std::string, std::string>> kept_files(const std::filesystem::path& pfx) {
  std::map<unsigned long, std::pair<std::string, std::string>> kept;
  // For example, admin-admin.pfx gives admin-admin.pfx.old, which sorts as number 1.
  const std::string base = pfx.filename().string() + ".old";
  for (const auto& entry : std::filesystem::directory_iterator(pfx.parent_path())) {
    const std::string name = entry.path().filename().string();
    std::smatch number;
    if (name == base) {
      kept[1] = {name, testing::read_file(entry.path())};
    } else if (std::regex_match(name, number, std::regex(std::regex_replace(base, std::regex("\\."), "\\.") +
                                                         "\\.([1-9][0-9]{0,8})"))) {
      kept[std::stoul(number[1])] = {name, testing::read_file(entry.path())};
    }
  }
  std::vector<std::pair<std::string, std::string>> in_order;
  // The map is ordered by number, so the result runs from the oldest kept file to the newest.
  for (auto& [number, file] : kept) in_order.push_back(std::move(file));
  return in_order;
}

// From a directory holding the credential of an administrator since
// revoked, and a file kept before it, enrollment of the name is killed at
// each call that changes a file or sends a statement, then run again.
// Killed between the new file's rename and its rows, it leaves an unused
// file at the path, which the rerun used to keep over the revoked
// administrator's; killed while the new file is written, it leaves that
// credential under a kept name already, where the rerun used to leave a
// hidden second link of it. Every file kept stays, oldest lowest, none
// under two names, and nothing hidden is left.
TEST_F(Admin, EnrollmentKilledAfterARevokeKeepsEveryEarlierCredential) {
  if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  make_ca("E2E Root CA");
  copy_cas_to_database();
  ASSERT_EQ(grelk({"admin", "enroll", "--non-interactive"}).status, 0);
  // Enrolls the admin and then revokes it, which leaves a revoked credential at the path.
  revoke_enrolled_admin();
  const auto pfx = certs_dir() / "admin-admin.pfx";
  const std::string revoked = testing::read_file(pfx);
  const std::string older = "a credential file kept before";
  const std::vector<std::string> enroll = {"-s", state_dir().string(), "--database-url", database_.url(),
                                           "admin", "enroll", "--non-interactive"};
  const std::string active = "SELECT count(*) FROM mtls_users u JOIN mtls_user_cert_mappings m ON m.user_id = u.id "
                             "WHERE u.username = 'admin' AND u.is_active AND m.is_active";
  // The moments a kill left: the revoked credential kept and still at the
  // path, the new file at the path without its rows, all done.
  std::map<std::string, int> outcomes;
  const Tally tally = kill_at_every_step(
      "admin enroll after a revoke", dir_.path(),
      [&](const std::vector<std::string>& launcher) {
        // Back to the revoked administrator's rows and files.
        rows("DELETE FROM mtls_user_roles WHERE user_id IN (SELECT id FROM mtls_users WHERE is_active); "
             "DELETE FROM mtls_user_cert_mappings WHERE is_active; DELETE FROM mtls_users WHERE is_active; "
             "DELETE FROM certificates WHERE profile = 'admin' AND serial NOT IN "
             "(SELECT serial_number FROM mtls_user_cert_mappings)");
        std::filesystem::remove_all(certs_dir());
        std::filesystem::create_directories(certs_dir());
        testing::write_file(pfx.string() + ".old", older);
        testing::write_file(pfx, revoked);
        std::vector<std::string> argv = launcher;
        const auto command = grelk_command(enroll, env());
        argv.insert(argv.end(), command.begin(), command.end());
        return testing::run(argv).status;
      },
      [&]() -> std::string {
        // Classifies what the kill left: enrolled; revoked credential kept as the second file but
        // still at the path; or the path holding other bytes without rows.
        const auto before = kept_files(pfx);
        if (rows(active) == "1\n") {
          ++outcomes["enrolled"];
        } else if (before.size() == 2 && before[1].second == revoked && testing::read_file(pfx) == revoked) {
          ++outcomes["kept, not yet replaced"];
        } else if (testing::read_file(pfx) != revoked) {
          ++outcomes["replaced, without its rows"];
        }
        if (rows(active) != "1\n") {
          // The rerun must succeed and its file must open. It must report the highest-numbered
          // kept file as where the earlier one went, and it must leave one active administrator.
          auto again = run_grelk(enroll, "", env());
          if (again.status != 0) return "the next enrollment failed: " + again.err;
          if (!opens_with(pfx, value_of(again.out, "  PFX password:"))) return "the credential file does not open";
          const auto kept = kept_files(pfx);
          if (kept.empty() ||
              again.out.find("Kept the file that was there as " + (certs_dir() / kept.back().first).string() + "\n") ==
                  std::string::npos) {
            return "the file that was there is not said to be kept as the newest: " + again.out;
          }
          if (rows(active) != "1\n") return "not one active administrator with its certificate";
        }
        if (auto left = hidden_entries(certs_dir()); !left.empty()) return "left in admin-certs: " + joined(left);
        const auto kept = kept_files(pfx);
        std::string names;
        for (const auto& [name, bytes] : kept) names += " " + name;
        // In order: .old holds the older text, and the next file holds the revoked credential.
        if (kept.size() < 2 || kept[0].second != older || kept[1].second != revoked) {
          return "the earlier files are not kept, oldest first:" + names;
        }
        // At most the killed run's unused file besides, under a name of its own.
        if (kept.size() > 3 || (kept.size() == 3 && (kept[2].second == revoked || kept[2].second == older))) {
          return "more kept than the earlier files and the killed run's:" + names;
        }
        return "";
      },
      Changes::FilesAndDatabase);
  // Each of the three moments must have been hit by at least one kill.
  for (const char* outcome : {"enrolled", "kept, not yet replaced", "replaced, without its rows"}) {
    EXPECT_GT(outcomes[outcome], 0) << outcome;
  }
  EXPECT_EQ(tally.half_done, 0);
}

// Two operators enrolling one name at once: both would pass the check made
// before anything is written, then both write. The test holds the
// certificates table until both stand at their first write (or the second
// at the first's lock); one administrator and its file come out.
TEST_F(Admin, TwoEnrollmentsOfOneNameAtOnceLeaveOneAdministratorAndItsFile) {
  make_ca("E2E Root CA");
  copy_cas_to_database();
  // A separate connection of the test's own, which holds the lock.
  auto holder = db::Connection::open(database_.url());
  ASSERT_TRUE(holder) << holder.error().debug();
  std::unique_ptr<Background> enrollments[2];
  {
    auto held = holder->begin();
    ASSERT_TRUE(held);
    // EXCLUSIVE mode lets plain reads through but blocks writes. Both enrollments can therefore
    // make their pre-write check and then stop at their first write to certificates.
    ASSERT_TRUE(held->execute("LOCK TABLE certificates IN EXCLUSIVE MODE"));
    for (auto& enrollment : enrollments) {
      enrollment = in_background({"admin", "enroll", "--non-interactive", "--force", "--username", "ops"});
    }
    // Commits only once two sessions are waiting on locks, so both runs are past their check
    // before either can write.
    database_.wait_for_lock_waiters(2);
    ASSERT_TRUE(held->commit());
  }
  std::vector<int> statuses;
  std::string password;
  for (auto& enrollment : enrollments) {
    statuses.push_back(enrollment->finish());
    // The run that exits 0 gives the password. The other must report the name as in use.
    if (statuses.back() == 0) {
      password = value_of(enrollment->output(), "  PFX password:");
    } else {
      EXPECT_THAT(enrollment->output(), HasSubstr("Error: Admin 'ops' already has an active certificate"));
    }
  }
  // Sorted, because which run wins is not fixed.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{0, 1}));
  // One user and one certificate, and the remaining file opens with the winner's password.
  EXPECT_EQ(rows("SELECT (SELECT count(*) FROM mtls_users) || ' ' || (SELECT count(*) FROM certificates)"), "1 1\n");
  EXPECT_TRUE(opens_with(certs_dir() / "ops-admin.pfx", password));
}

}  // namespace
}  // namespace grelk::e2e
