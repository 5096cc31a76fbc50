// test-labels: e2e interop
// Texts from outside a command reach the terminal escaped: names in a state
// written by hand (as "\u001b" and "\u0000"), subjects of requests and
// certificates made by python3-cryptography, a stored CRL and the log lines
// that quote a record. Names the operator gives with a control character are
// refused before anything is written, on the command line and in a wizard.

#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ceremony/ceremony_test_support.h"
#include "pty_session.h"
#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// The issue's name: sets the terminal's title, clears the screen and starts a
// fake line.
const std::string kEvil = "Evil\x1b]0;PWNED\x07\x1b[2J Root\r\nFAKE";
// Checks that text from outside a command reaches the terminal only in an escaped form, where each
// control byte shows as `\xNN` (lowercase hex, byte by byte for UTF-8 C1 controls). It also checks
// that names the operator types with a control character are refused before anything is written.
// The fixture gives each test a temporary directory with `state` and `work` under it. `grelk` runs
// one line with `-c` in `work` and strips log lines, `output_of` also requires success and no raw
// control bytes, and `made_ca` picks the new id out of that output. Tests plant hostile names by
// editing the parsed state and writing it back, by running python3-cryptography scripts in `work`,
// or by passing them as arguments.
const std::string kEvilShown = "Evil\\x1b]0;PWNED\\x07\\x1b[2J Root\\x0d\\x0aFAKE";

class OutsideTexts : public ::testing::Test {
 protected:
  fs::path state_dir() const { return dir_ / "state"; }
  fs::path work_dir() const { return dir_ / "work"; }

  testing::CommandResult grelk(const std::string& line) {
    // Commands that write relative file names therefore land in `work`, which the refusal test
    // requires to stay empty.
    fs::create_directories(work_dir());
    auto result = run_grelk_in(work_dir(), {"-s", state_dir().string(), "-c", line});
    result.out = without_log_lines(result.out);
    return result;
  }
  // A line that must succeed; its output without log lines.
  std::string output_of(const std::string& line) {
    auto result = grelk(line);
    EXPECT_EQ(result.status, 0) << line << "\n" << result.out << result.err;
    EXPECT_EQ(raw_controls_in(result.out + result.err), "") << line << "\n" << result.out;
    return result.out;
  }
  std::string made_ca(const std::string& line) {
    std::smatch id;
    const std::string out = output_of(line);
    // When nothing matches, `id[1]` is empty and the caller gets "", but the expectation has
    // already failed the test.
    EXPECT_TRUE(std::regex_search(out, id, std::regex("CA ID: +(\\S+)"))) << out;
    return id[1];
  }
  // Runs a python3-cryptography script in the working directory.
  void python(const std::string& script) {
    fs::create_directories(work_dir());
    // The script is prefixed with a chdir, so its relative names (evil.csr, foreign.pem,
    // signed.pem, sub.csr) resolve in the directory where grelk runs.
    const std::string to_work_dir = "import os; os.chdir('" + work_dir().string() + "')\n";
    auto ran = testing::run({"/usr/bin/python3", "-c", to_work_dir + script});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }

  TempDir dir_;
};

TEST_F(OutsideTexts, NamesWithControlCharactersAreRefusedBeforeAnythingIsWritten) {
  const std::string root = made_ca("ca init -q --cn Root");
  // The state file's bytes and every path under the state directory are recorded so the refused
  // commands can be shown to change nothing.
  const std::string state_before = testing::read_file(state_dir() / "state.json");
  std::set<fs::path> entries_before;
  for (const auto& entry : fs::recursive_directory_iterator(state_dir())) entries_before.insert(entry.path());

  // Each case pairs a command line with the option and escaped value that its error must quote.
  // Tab (0x09), DEL (0x7f) and the C1 controls U+009B and U+0085 all count as control characters.
  struct Case {
    std::string line, refusal;
  } cases[] = {
      {"ca init -q --cn '" + kEvil + "'",
       R"(--cn "Evil\x1b]0;PWNED\x07\x1b[2J Root\x0d\x0aFAKE")"},
      {"ca init -q --cn Fine --org 'Org\x7f'", R"(--org "Org\x7f")"},
      {"ca init -q --type intermediate --parent " + root + " --cn 'Tab\tCA'", R"(--cn "Tab\x09CA")"},
      {"cert issue -q --cn 'host\xC2\x9B" "31m.example' --profile tls-client", R"(--cn "host\xc2\x9b31m.example")"},
      {"ca generate-csr --cn 'Sub\x1b[5mCA' -o sub.csr", R"(--cn "Sub\x1b[5mCA")"},
      {"ca generate-csr --cn Sub --org 'Org\xC2\x85'", R"(--org "Org\xc2\x85")"},
  };
  for (const Case& c : cases) {
    auto refused = grelk(c.line);
    EXPECT_EQ(refused.status, 1) << c.line;
    // A refusal prints nothing on standard output, and the whole error goes to standard error.
    EXPECT_EQ(refused.out, "") << c.line;
    EXPECT_EQ(refused.err, "Error: Invalid argument: " + c.refusal +
                               " contains a control character, which a name cannot hold\n")
        << c.line;
  }
  EXPECT_EQ(testing::read_file(state_dir() / "state.json"), state_before);
  std::set<fs::path> entries_after;
  for (const auto& entry : fs::recursive_directory_iterator(state_dir())) entries_after.insert(entry.path());
  EXPECT_EQ(entries_after, entries_before);
  // No command left a CSR, key or any other file in the working directory.
  EXPECT_TRUE(fs::is_empty(work_dir()));
}

TEST_F(OutsideTexts, TheWizardRefusesANameWithAControlCharacterAndAsksAgain) {
  // A C1 control pasted into the answer (the C0 ones never reach it).
  PtySession wizard({"-s", state_dir().string(), "-c", "ca init"});
  ASSERT_TRUE(wizard.wait_for("Select CA type"));
  // Down arrow and Enter move the menu selection one place and accept it.
  wizard.type("\x1b[B\r");
  ASSERT_TRUE(wizard.wait_for("Common Name (CN)"));
  wizard.type("Wizard\xC2\x9B" "2J Root\r");
  // The refusal quotes the answer escaped, and the same question is then asked again.
  ASSERT_TRUE(wizard.wait_for(
      R"(Common Name (CN) "Wizard\xc2\x9b2J Root" contains a control character, which a name cannot hold)"));
  ASSERT_TRUE(wizard.wait_for("Common Name (CN)"));
  wizard.type("Wizard Root\r");
  ASSERT_TRUE(wizard.wait_for("Organization (O)"));
  // U+0080, written in UTF-8 as C2 80, is the C1 control this second answer carries.
  wizard.type("Org\xC2\x80\r");
  ASSERT_TRUE(wizard.wait_for(R"(Organization (O) "Org\xc2\x80" contains a control character)"));
  wizard.type("Wizard Org\r");
  ASSERT_TRUE(wizard.wait_for("Country (C)"));
  // Enter accepts the default country.
  wizard.type("\r");
  ASSERT_TRUE(wizard.wait_for("Select key algorithm"));
  wizard.type("\x1b[B\r");
  ASSERT_TRUE(wizard.wait_for("Validity period (years)"));
  wizard.type("\r");
  // The summary lists only the accepted answers, and its lines end in "\r\n" as sent through the
  // terminal.
  ASSERT_TRUE(wizard.wait_for("  Common Name:  Wizard Root\r\n  Organization: Wizard Org\r\n"));
  ASSERT_TRUE(wizard.wait_for("Create this CA?"));
  wizard.type("\r");
  ASSERT_TRUE(wizard.wait_for("CA created successfully!"));
  EXPECT_EQ(wizard.finish(), 0) << wizard.screen();
  // What the terminal was sent holds the refused answers only escaped.
  EXPECT_EQ(wizard.screen().find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(wizard.screen().find("\xC2\x80"), std::string::npos);
  // The state parses, and it holds exactly one CA under the accepted name.
  auto records = shell::parse_state_json(testing::read_file(state_dir() / "state.json")).value();
  ASSERT_EQ(records.cas.size(), 1u);
  EXPECT_EQ(records.cas.begin()->second.common_name, "Wizard Root");
}

TEST_F(OutsideTexts, StoredNamesRecordsAndCrlsArePrintedEscaped) {
  const std::string root = made_ca("ca init -q --cn Root");
  output_of("cert issue -q --cn host.example");

  // Written as a hand-edited state.json holds them: "\u001b", "\u0000".
  auto records = shell::parse_state_json(testing::read_file(state_dir() / "state.json")).value();
  shell::StoredCa& ca = records.cas.at(root);
  ca.common_name = kEvil;
  ca.parent_id = "parent\x1b[8m";
  // The listing below shows `make_ca` producing a root Ed25519 CA with this id and common name.
  shell::StoredCa other = make_ca("other\x1b[2J", "Short\xC2\x9B" "1m");
  records.cas.emplace(other.id, other);
  shell::StoredCertificate& certificate = records.certificates.at("001");
  // The explicit length of 17 keeps the NUL: "host" (4) + NUL (1) + ESC (1) + "[2J" (3) +
  // ".example" (8) = 17.
  certificate.subject_cn = std::string("host\0\x1b[2J.example", 17);
  certificate.subject_dn = "CN=" + certificate.subject_cn + ",O=\x1b]0;x\x07";
  certificate.profile = "tls\x07";
  certificate.revoked = true;
  certificate.revocation_reason = "keyCompromise\x1b[5m";
  std::string& crl = *records.crls.at(root).crl_pem;
  // ESC [2J is inserted at the start of the CRL's second line, right after its BEGIN line.
  crl.insert(crl.find('\n') + 1, "\x1b[2J");
  write_state(state_dir(), records);
  ASSERT_THAT(testing::read_file(state_dir() / "state.json"), HasSubstr(R"(host\u0000\u001b[2J.example)"));

  const std::string listed = output_of("ca list");
  // The cells are cut and padded by their escaped form.
  EXPECT_THAT(listed, HasSubstr("other\\x1b[2J    Short\\xc2\\x9b1m" + std::string(16, ' ') +
                                "Root         Ed25519        \n"));
  // The long name is cut at 25 escaped characters ("Evil\x1b]0;PWNED\x07\x1b["), then "..." and
  // three spaces fill the column.
  EXPECT_THAT(listed, HasSubstr(root + "   Evil\\x1b]0;PWNED\\x07\\x1b[...   Root         ECDSA P-256    \n"));

  const std::string shown = output_of("ca show " + root);
  EXPECT_THAT(shown, HasSubstr("\nCommon Name:   " + kEvilShown + "\n"));
  EXPECT_THAT(shown, HasSubstr("\nParent CA:     parent\\x1b[8m\n"));

  EXPECT_THAT(output_of("status"), HasSubstr("  " + root + " - " + kEvilShown + " [OK]\n"));

  // The issuer column shows the root's id, and the revoked status appears as REVOKED.
  EXPECT_THAT(output_of("cert list"), HasSubstr("001      host\\x00\\x1b[2J.example        " + root +
                                                "   tls\\x07      REVOKED   \n"));
  const std::string certificate_shown = output_of("cert show 001");
  EXPECT_THAT(certificate_shown, HasSubstr("\nSubject CN:    host\\x00\\x1b[2J.example\n"
                                           "Subject DN:    CN=host\\x00\\x1b[2J.example,O=\\x1b]0;x\\x07\n"));
  EXPECT_THAT(certificate_shown, HasSubstr("\nProfile:       tls\\x07\n"));
  EXPECT_THAT(certificate_shown, HasSubstr("\nReason:        keyCompromise\\x1b[5m\n"));

  const std::string crl_shown = output_of("crl show " + root);
  // A revoked entry quotes the certificate's subject and reason, both escaped.
  EXPECT_THAT(crl_shown,
              HasSubstr("Revoked Certificates:\n  001 - host\\x00\\x1b[2J.example (keyCompromise\\x1b[5m)\n"));
  // The document keeps its lines; the planted sequence is escaped in its line.
  EXPECT_THAT(crl_shown, HasSubstr("CRL Data:\n  -----BEGIN X509 CRL-----\n  \\x1b[2J"));
}

TEST_F(OutsideTexts, LogLinesQuoteStoredRecordsEscaped) {
  const std::string root = made_ca("ca init -q --cn Root");
  auto records = shell::parse_state_json(testing::read_file(state_dir() / "state.json")).value();
  shell::StoredCertificate revoked;
  // The serial carries an OSC title sequence, and the record has no stored certificate file.
  revoked.serial = "7\x1b]0;PWNED\x07";
  revoked.subject_cn = "gone";
  revoked.issuer_id = root;
  revoked.revoked = true;
  records.certificates.emplace(revoked.serial, revoked);
  write_state(state_dir(), records);

  auto generated = run_grelk({"-s", state_dir().string(), "-c", "crl generate " + root});
  EXPECT_EQ(generated.status, 0) << generated.err;
  // The warning is a log line, so this output is taken from `run_grelk` directly rather than from
  // `grelk`, which would strip it.
  EXPECT_THAT(generated.out, HasSubstr(" WARN grelk_shell::state: Certificate 7\\x1b]0;PWNED\\x07 has no stored "
                                       "certificate; its CRL entry carries the shell serial\n"));
  EXPECT_EQ(raw_controls_in(generated.out), "") << generated.out;
}

TEST_F(OutsideTexts, SubjectsOfRequestsAndCertificatesFromFilesArePrintedEscaped) {
  const std::string root = made_ca("ca init -q --cn Root");
  // This writes sub.csr and sub.key into `work`; the script signs that request and import-signed
  // uses the key.
  output_of("ca generate-csr --cn Sub -o sub.csr");
  // A request and a foreign CA under a name with control characters, and the
  // shell's own request signed under such a name by another CA.
  python(R"(
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
import datetime
evil = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Evil\x1b]0;PWNED\x07\x1b[2J\u009b31m")])
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
def ca_certificate(subject, issuer, public_key, signing_key):
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
        .serial_number(x509.random_serial_number()).not_valid_before(now)
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False), critical=True)
        .sign(signing_key, hashes.SHA256()))
def write(name, value):
    open(name, "wb").write(value.public_bytes(serialization.Encoding.PEM))
write("evil.csr", x509.CertificateSigningRequestBuilder().subject_name(evil).sign(key, hashes.SHA256()))
write("foreign.pem", ca_certificate(evil, evil, key.public_key(), key))
request = x509.load_pem_x509_csr(open("sub.csr", "rb").read())
outside = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Outside Root")])
write("signed.pem", ca_certificate(evil, outside, request.public_key(), key))
)");
  // Python's U+009B becomes C2 9B in UTF-8, and each of those bytes is escaped on its own.
  const std::string shown = "Evil\\x1b]0;PWNED\\x07\\x1b[2J\\xc2\\x9b31m";

  const std::string signed_out = output_of("ca sign-csr " + root + " evil.csr");
  EXPECT_THAT(signed_out, HasSubstr("  Subject:     " + shown + "\n  Issuer:      Root\n"));

  // The foreign CA is self-signed under the hostile name, and its name is printed escaped both in
  // the details and in the closing note.
  const std::string crossed = output_of("ca cross-certify " + root + " foreign.pem");
  EXPECT_THAT(crossed, HasSubstr("  Subject:     " + shown + "\n"));
  EXPECT_THAT(crossed, HasSubstr("  certificates issued under '" + shown + "'.\n"));

  // Importing the certificate that the outside key signed adds an intermediate carrying the
  // hostile name.
  output_of("ca import-signed --csr-key sub.key --cert signed.pem");
  EXPECT_THAT(output_of("ca list"), HasSubstr(" Evil\\x1b]0;PWNED\\x07\\x1b[...   Intermediate "));
  // The record keeps the name as the certificate has it.
  auto records = shell::parse_state_json(testing::read_file(state_dir() / "state.json")).value();
  std::set<std::string> names;
  for (const auto& [id, ca] : records.cas) names.insert(ca.common_name);
  // Escaping applies only to what is displayed: the record keeps the raw bytes.
  EXPECT_EQ(names, (std::set<std::string>{"Root", "Evil\x1b]0;PWNED\x07\x1b[2J\xC2\x9B" "31m"}));
}

// File names and other names given on the command line (a glob or a
// completion in a shared directory can bring any bytes) are printed escaped
// by every command that shows them; ordinary names show as they are.
TEST_F(OutsideTexts, NamesFromTheCommandLineArePrintedEscaped) {
  const std::string e = "\x1b[2J";
  const std::string shown = "\\x1b[2J";
  const std::string root = made_ca("ca init -q --cn Root");
  // An empty file is enough, since the test checks only the restore message that names it.
  testing::write_file(work_dir() / ("backup" + e + ".tar.gz"), "");

  const ceremony::CeremonyFile complete = ceremony::test_support::full_record();
  ceremony::CeremonyFile pending = complete;
  // The pending copy has its approvals removed, while the complete copy keeps the full test
  // record.
  pending.approvals.clear();
  testing::write_file(work_dir() / ("pending" + e + ".cer"), pending.to_bytes().value());
  testing::write_file(work_dir() / ("complete" + e + ".cer"), complete.to_bytes().value());

  const fs::path odd_state = dir_ / ("state" + e);
  // `odd` is how the state directory's path, with ESC [2J in its last name, must be printed.
  const std::string odd = (dir_ / "state").string() + shown;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // of standard output, each whole
  } cases[] = {
      {{"-c", "ca generate-csr --cn Sub -o 'sub" + e + ".csr'"},
       {"  CSR file:     sub" + shown + ".csr", "  Key file:     sub" + shown + ".key (keep secure!)",
        "  Windows AD CS: certreq -submit -attrib \"CertificateTemplate:SubCA\" sub" + shown + ".csr",
        "  OpenSSL:       openssl ca -in sub" + shown + ".csr -out signed.crt",
        "  ca import-signed --csr-key sub" + shown + ".key --cert <signed.crt>"}},
      {{"-c", "ca sign-csr " + root + " 'sub" + e + ".csr' -o 'sub" + e + ".crt'"},
       {"  Output:      sub" + shown + ".crt"}},
      {{"-c", "backup restore 'backup" + e + ".tar.gz'"}, {"Backup file: backup" + shown + ".tar.gz"}},
      {{"-c", "ceremony verify 'pending" + e + ".cer'"}, {"Loading ceremony file: pending" + shown + ".cer"}},
      {{"-c", "ceremony execute 'complete" + e + ".cer'"},
       {"Loading ceremony file: complete" + shown + ".cer",
        "Load the key using: ceremony execute complete" + shown + ".cer --key <path/to/key.pem>",
        "  grelk-tui execute complete" + shown + ".cer"}},
      {{"-c", "ceremony approve 'pending" + e + ".cer' --key 'key" + e + ".pem'"},
       {"Loading ceremony file: pending" + shown + ".cer", "Loading signing key: key" + shown + ".pem"}},
      {{"-c", "crl export " + root + " 'crl" + e + ".pem'"}, {"CRL exported to: crl" + shown + ".pem"}},
      {{"-c", "crl show 'nothing" + e + "'"},
       {"No CRL found for CA: nothing" + shown, "Use 'crl generate nothing" + shown + "' to create one."}},
      {{"-c", "ca init -q --cn Sub --type intermediate --parent 'nothing" + e + "'"},
       {"Parent CA: nothing" + shown}},
      {{"-c", "security harden --user 'u" + e + "' --group 'g" + e + "'"},
       {"  User:  u" + shown, "  Group: g" + shown}},
      // The state directory is a name from the command line too.
      {{"-s", odd_state.string(), "-c", "ca init -q --cn Odd"}, {"Certificate: " + odd + "/"}},
      {{"-s", odd_state.string(), "-c", "cert issue -q --cn odd.example"},
       {"Certificate: " + odd + "/certs/001/cert.crt", "Private Key: " + odd + "/certs/001/cert.key",
        "Chain:       " + odd + "/certs/001/chain.crt"}},
      {{"-s", odd_state.string(), "-c", "status"}, {"State Directory: " + odd}},
      {{"-s", odd_state.string(), "-c", "security audit"}, {"Scanning: " + odd}},
      {{"-s", odd_state.string(), "-c", "backup list"}, {"Backup directory: " + odd + "/backups"}},
      {{"-s", odd_state.string(), "-c", "backup create"}, {"Source:     " + odd, "File: " + odd + "/backups/"}},
      // An option's value too, where a warning repeats it.
      {{"-s", odd_state.string(), "-c", "backup create --type 'odd" + e + "'"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases that start with `-c` get the default state directory, while the others name
    // `odd_state` themselves. Exit statuses are not checked here, only the output.
    if (args.front() == "-c") args.insert(args.begin(), {"-s", state_dir().string()});
    auto result = run_grelk_in(work_dir(), args);
    // A leading newline lets the first output line match the pattern "\n" + line as well.
    const std::string out = "\n" + without_log_lines(result.out);
    EXPECT_EQ(raw_controls_in(result.out + result.err), "") << args.back() << "\n" << result.out << result.err;
    for (const std::string& line : c.lines) {
      // Whole lines, but for a path whose end the command chose.
      const bool prefix = line.ends_with("/");
      // Lines ending in "/" are matched as prefixes, because the command chooses the id or file
      // name that follows.
      EXPECT_NE(out.find("\n" + line + (prefix ? "" : "\n")), std::string::npos) << line << "\n" << out;
    }
  }
}

// An argument the command line does not take, and a word `help` does not
// know, are named on the terminal escaped: the screen neither changes its
// title nor clears, and shows no line the shell did not write.
TEST(OutsideArguments, TheCommandLineNamesAWordItRefusesEscaped) {
  // Each case puts the hostile word where the parser rejects it: as the command, as a help topic,
  // as a nested help topic, and as one argument too many.
  const std::vector<std::vector<std::string>> cases = {
      {kEvil}, {"help", kEvil}, {"dual-control", "help", kEvil}, {"admin", "revoke", "ops", kEvil}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    PtySession session(args);
    // Status 2 is the exit status of a rejected command line.
    EXPECT_EQ(session.finish(), 2);
    EXPECT_THAT(session.screen(), HasSubstr(kEvilShown));
    // Neither ESC nor BEL appears on the screen, so the title cannot change and the screen cannot
    // clear.
    EXPECT_EQ(session.screen().find_first_of("\x1b\x07"), std::string::npos) << session.screen();
    // CR LF is shown escaped, so "FAKE" never starts a line of its own.
    EXPECT_EQ(session.screen().find("\nFAKE"), std::string::npos) << session.screen();
  }
}

}  // namespace
}  // namespace grelk::e2e
