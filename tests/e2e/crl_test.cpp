// test-labels: e2e interop
// The crl command end to end: CRLs that openssl accepts for CAs of every key
// kind and that revoke what the CA revoked, the first CRL of a new CA, alias
// resolution and numbering, export, and the import of CRLs made by openssl.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/state/shell_state.h"
#include "support.h"
#include "testing/ca_fixtures.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using core::AlgorithmId;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs one line through -c against the given state directory. Each call is a separate process, so
// state carries from one call to the next only through files in that directory.
testing::CommandResult shell_line(const fs::path& state_dir, const std::string& line) {
  return run_grelk({"-s", state_dir.string(), "-c", line});
}

// Runs a line that must succeed; its output without log lines.
std::string succeed(const fs::path& state_dir, const std::string& line) {
  // A failure is recorded, but the output is still returned so the test can continue.
  auto result = shell_line(state_dir, line);
  EXPECT_EQ(result.status, 0) << line << "\n" << result.out << result.err;
  return without_log_lines(result.out);
}

// The value after a "Label:   " line start.
std::string field(const std::string& out, const std::string& label) {
  // Returns the rest of the line after the first occurrence of the label and its padding spaces,
  // or "" when the label is absent. For "Revoked:   1 certificate(s)\n" and the label "Revoked:",
  // start lands on "1", giving "1 certificate(s)".
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return "";
  std::size_t start = out.find_first_not_of(' ', at + label.size());
  return out.substr(start, out.find('\n', start) - start);
}

// openssl verify with -crl_check validates the certificate against the CA and the CRL, and exits
// non-zero when the certificate is listed as revoked.
testing::CommandResult verify_with_crl(const fs::path& ca, const fs::path& crl, const fs::path& certificate) {
  return testing::run({"openssl", "verify", "-crl_check", "-CAfile", ca.string(), "-CRLfile", crl.string(),
                       certificate.string()});
}

// openssl's verdict may appear on either stream, so both streams are searched together.
bool says(const testing::CommandResult& result, const std::string& text) {
  return (result.out + result.err).find(text) != std::string::npos;
}

// Instantiated once for each entry of kAllKeyKinds.
class CrlForEveryKeyKind : public ::testing::TestWithParam<AlgorithmId> {};

TEST_P(CrlForEveryKeyKind, OpensslChecksTheSignatureAndFindsTheRevokedCertificate) {
  const AlgorithmId kind = GetParam();
  TempDir dir;
  // The fixtures build and sign a CA certificate of the given kind, then load it as an authority
  // that can issue leaf certificates.
  const core::Certificate ca_certificate =
      core::ca_test::sign_ca(core::ca_test::ca_builder(kind, "CRL Test CA"), kind);
  const auto authority = core::ca_test::load_ca(ca_certificate, kind);

  shell::PersistedState state;
  // The stored CA combines the fixture certificate with the test key of the same kind. This is
  // what the shell loads and signs CRLs with.
  shell::StoredCa ca = make_ca("ca-test", "CRL Test CA");
  ca.algorithm = kind;
  ca.certificate_pem = core::encode_certificate_pem(ca_certificate).value();
  ca.private_key_pem = testing::test_key(kind).private_key_pem().value();
  state.cas.emplace(ca.id, ca);
  const struct {
    const char* serial;
    bool revoked;
  } records[] = {{"001", true}, {"002", false}};
  for (const auto& r : records) {
    const core::Certificate leaf =
        core::ca_test::issue_leaf(authority, AlgorithmId::EcdsaP256, std::string("host") + r.serial + ".test");
    shell::StoredCertificate record;
    record.serial = r.serial;
    record.subject_cn = std::string("host") + r.serial + ".test";
    record.subject_dn = "CN=" + record.subject_cn;
    record.issuer_id = ca.id;
    record.profile = "tls-server";
    record.not_before = leaf.not_before();
    record.not_after = leaf.not_after();
    record.created_at = leaf.not_before();
    record.revoked = r.revoked;
    if (r.revoked) {
      // Only revoked records carry a revocation time and reason.
      record.revoked_at = core::UtcDateTime::now();
      record.revocation_reason = "keyCompromise";
    }
    record.certificate_pem = core::encode_certificate_pem(leaf).value();
    write_file(dir / (std::string(r.serial) + ".pem"), *record.certificate_pem);
    state.certificates.emplace(record.serial, record);
  }
  // The state goes into a "state" subdirectory, and the CA certificate is written beside it for
  // openssl to use.
  write_state(dir / "state", state);
  write_file(dir / "ca.crt", *ca.certificate_pem);

  // The revoked count includes only record 001.
  const std::string generated = succeed(dir / "state", "crl generate ca-test");
  EXPECT_EQ(field(generated, "Revoked:"), "1 certificate(s)");
  EXPECT_EQ(succeed(dir / "state", "crl export ca-test " + (dir / "crl.pem").string()),
            "CRL exported to: " + (dir / "crl.pem").string() + "\n");

  // With -CAfile, openssl crl checks the CRL's signature and prints "verify OK" on success.
  auto checked = testing::run({"openssl", "crl", "-in", (dir / "crl.pem").string(), "-CAfile",
                               (dir / "ca.crt").string(), "-noout"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(says(checked, "verify OK")) << checked.out << checked.err;
  // The DER copy is the exported CRL.
  auto der = testing::run({"openssl", "crl", "-in", (dir / "state" / "crls" / "ca-test" / "crl-1.der").string(),
                           "-inform", "DER"});
  EXPECT_EQ(der.out, read_file(dir / "crl.pem") + "\n");

  auto revoked = verify_with_crl(dir / "ca.crt", dir / "crl.pem", dir / "001.pem");
  EXPECT_NE(revoked.status, 0);
  EXPECT_TRUE(says(revoked, "certificate revoked")) << revoked.out << revoked.err;
  auto valid = verify_with_crl(dir / "ca.crt", dir / "crl.pem", dir / "002.pem");
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_TRUE(says(valid, ": OK")) << valid.out;
}

// Each instance is named after the key kind's debug name.
INSTANTIATE_TEST_SUITE_P(KeyKinds, CrlForEveryKeyKind, ::testing::ValuesIn(testing::kAllKeyKinds),
                         [](const auto& info) { return std::string(core::debug_name(info.param)); });

// A CA made with `ca init` in a scratch directory.
class CrlCommands : public ::testing::Test {
 protected:
  // Every test in this fixture relies on the CA id, so SetUp stops if the "CA ID:" line is
  // missing.
  void SetUp() override {
    const std::string out = succeed(state_dir(), "ca init --quick --cn 'E2E Root'");
    ca_id_ = field(out, "CA ID:");
    ASSERT_FALSE(ca_id_.empty()) << out;
    // The new CA's first CRL, valid a week.
    EXPECT_NE(out.find("Initial CRL: #1 (valid 7 days, 0 entries)"), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(state_dir() / "crls" / ca_id_ / "crl-1.der"));
  }

  fs::path state_dir() const { return dir_ / "state"; }
  // The CA's certificate and key live under state/<id>/, used by openssl below.
  fs::path ca_certificate() const { return state_dir() / ca_id_ / "ca.crt"; }
  fs::path ca_key() const { return state_dir() / ca_id_ / "ca.key"; }

  // Returns the serial printed by the issue command, or "" if that line is missing.
  std::string issue(const std::string& common_name) {
    const std::string out = succeed(state_dir(), "cert issue --quick --cn " + common_name);
    return field(out, "Serial:");
  }

  // Revokes as `cert revoke` records it, without its credential check.
  void revoke(const std::string& serial, const std::string& reason) {
    // Loads the state fresh from the directory. Later shell runs in these tests see the
    // revocation.
    auto state = shell::ShellState::load(state_dir());
    ASSERT_TRUE(state) << state.error().message();
    auto revoked = state->revoke_certificate(serial, reason);
    ASSERT_TRUE(revoked) << revoked.error().message();
  }

  // A CRL made by `openssl ca -gencrl` with the CA's key, numbered from
  // `number` (hexadecimal), listing one revoked serial.
  fs::path openssl_crl(const fs::path& certificate, const fs::path& key, const std::string& number,
                       const std::string& name) {
    // Sets up a minimal openssl ca in its own work directory. The index lists one revoked entry
    // (serial 0A1B, keyCompromise), crlnumber holds the starting number, and the CRL is valid 30
    // days with SHA-256.
    const fs::path work = dir_ / ("openssl-" + name);
    fs::create_directories(work);
    write_file(work / "index.txt", "R\t301231235959Z\t250101000000Z,keyCompromise\t0A1B\tunknown\t/CN=gone\n");
    write_file(work / "crlnumber", number + "\n");
    write_file(work / "ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = " + (work / "index.txt").string() +
                                    "\ncrlnumber = " + (work / "crlnumber").string() + "\ncertificate = " +
                                    certificate.string() + "\nprivate_key = " + key.string() +
                                    "\ndefault_md = sha256\ndefault_crl_days = 30\n");
    const fs::path out = work / "crl.pem";
    auto made = testing::run({"openssl", "ca", "-config", (work / "ca.cnf").string(), "-gencrl", "-out",
                              out.string()});
    // The status is checked, but the path is returned either way.
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
  }

  // A CRL of a CA that openssl makes with a new P-256 key and this subject.
  fs::path openssl_self_signed_crl(const std::string& subject, const std::string& number, const std::string& name) {
    // Each name gets a new key and a self-signed certificate with the caller's subject. The CRL is
    // then made with that pair.
    const fs::path key = dir_ / (name + ".key");
    const fs::path certificate = dir_ / (name + ".crt");
    auto made = testing::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-keyout", key.string(), "-out", certificate.string(), "-subj", subject,
                              "-days", "30"});
    EXPECT_EQ(made.status, 0) << made.err;
    return openssl_crl(certificate, key, number, name);
  }

  // openssl's date of the CRL field in the shell's display form.
  static std::string openssl_date(const fs::path& crl, const std::string& field_name) {
    // openssl prints "field=date". The text after '=', with newlines trimmed, goes through date -u
    // into the form "YYYY-MM-DD HH:MM:SS UTC" that the shell displays.
    auto printed = testing::run({"openssl", "crl", "-in", crl.string(), "-noout", "-" + field_name});
    std::string text = printed.out.substr(printed.out.find('=') + 1);
    text.erase(text.find_last_not_of('\n') + 1);
    auto date = testing::run({"date", "-u", "-d", text, "+%Y-%m-%d %H:%M:%S UTC"});
    return date.out.substr(0, date.out.find('\n'));
  }

  TempDir dir_;
  std::string ca_id_;
};

// One of two issued certificates is revoked, so the CRL must list exactly that one.
TEST_F(CrlCommands, AliasGeneratesForTheCaAndRevokesWhatItRevoked) {
  const std::string gone = issue("gone.test");
  const std::string kept = issue("kept.test");
  revoke(gone, "keyCompromise");

  // The alias "root" resolves to the CA id. Numbering continues from init's CRL #1, so this is #2,
  // and it is stored under the id with no directory made for the alias.
  const std::string generated = succeed(state_dir(), "crl generate root --next-update 48");
  EXPECT_EQ(field(generated, "CA:"), ca_id_);
  EXPECT_EQ(field(generated, "CRL Number:"), "2");
  EXPECT_EQ(field(generated, "Revoked:"), "1 certificate(s)");
  EXPECT_TRUE(fs::exists(state_dir() / "crls" / ca_id_ / "crl-2.der"));
  EXPECT_FALSE(fs::exists(state_dir() / "crls" / "root"));

  // By alias or id: the same CA, the same sequence.
  EXPECT_EQ(field(succeed(state_dir(), "crl generate " + ca_id_), "CRL Number:"), "3");
  // show reports the newest CRL, #3, with each revoked entry as serial, common name and reason.
  const std::string shown = succeed(state_dir(), "crl show root");
  EXPECT_EQ(field(shown, "CRL Number:"), "3");
  EXPECT_NE(shown.find("Revoked Certificates:\n  " + gone + " - gone.test (keyCompromise)\n\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("CRL Data:\n  -----BEGIN X509 CRL-----\n"), std::string::npos) << shown;

  const fs::path crl = dir_ / "exported.pem";
  // An existing file at the export path is overwritten. openssl then reads a valid CRL from it.
  write_file(crl, std::string_view("an older file"));
  succeed(state_dir(), "crl export root " + crl.string());
  auto text = testing::run({"openssl", "crl", "-in", crl.string(), "-noout", "-text"});
  EXPECT_EQ(text.status, 0) << text.err;
  // With -text, openssl prints the CRL Number on the line after its label, indented.
  EXPECT_TRUE(says(text, "X509v3 CRL Number: \n                3")) << text.out;
  EXPECT_TRUE(says(text, "Key Compromise")) << text.out;

  // Issued certificates are stored at certs/<serial>/cert.crt in the state directory.
  auto revoked = verify_with_crl(ca_certificate(), crl, state_dir() / "certs" / gone / "cert.crt");
  EXPECT_TRUE(says(revoked, "certificate revoked")) << revoked.out << revoked.err;
  auto valid = verify_with_crl(ca_certificate(), crl, state_dir() / "certs" / kept / "cert.crt");
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
}

// A CRL carries whole seconds: with no hours its nextUpdate would be its
// thisUpdate, stale when made, so that is refused with nothing written, no
// number used and the state unsaved; one hour gives a CRL openssl uses.
TEST_F(CrlCommands, NextUpdateOfNoHoursIsRefusedAndOneHourIsUsable) {
  const std::string gone = issue("gone.test");
  revoke(gone, "keyCompromise");
  // Every path under the state directory is snapshotted, so the refused run can be shown to have
  // created or removed nothing.
  auto entries = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(state_dir())) names.insert(entry.path().string());
    return names;
  };
  const std::set<std::string> entries_before = entries();
  const std::string state_before = read_file(state_dir() / "state.json");

  auto refused = shell_line(state_dir(), "crl generate root --next-update 0");
  EXPECT_EQ(refused.status, 1);
  // The backreference \1 requires the two dates in the message to be identical, since zero hours
  // gives the same second twice.
  EXPECT_TRUE(std::regex_match(
      refused.err, std::regex("Error: State error: Invalid state: CRL generation failed: Encoding error: CRL "
                              "nextUpdate \\((\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC)\\) must be later "
                              "than thisUpdate \\(\\1\\)\n")))
      << refused.err;
  EXPECT_EQ(without_log_lines(refused.out), "");
  EXPECT_EQ(read_file(state_dir() / "state.json"), state_before);
  EXPECT_EQ(entries(), entries_before);

  // The refused run used no number, so this CRL is still #2.
  const std::string generated = succeed(state_dir(), "crl generate root --next-update 1");
  EXPECT_EQ(field(generated, "CRL Number:"), "2");
  const fs::path crl = dir_ / "one-hour.pem";
  succeed(state_dir(), "crl export root " + crl.string());
  // Converts openssl's date to epoch seconds, so one hour must come out as exactly 3600.
  auto epoch = [&](const std::string& field_name) {
    auto seconds = testing::run({"date", "-u", "-d", openssl_date(crl, field_name), "+%s"});
    return std::stoll(seconds.out);
  };
  EXPECT_EQ(epoch("nextupdate") - epoch("lastupdate"), 3600);
  auto revoked = verify_with_crl(ca_certificate(), crl, state_dir() / "certs" / gone / "cert.crt");
  EXPECT_TRUE(says(revoked, "certificate revoked")) << revoked.out << revoked.err;
}

TEST_F(CrlCommands, ImportsOpensslCrlsOfTheCaWithTheirOwnNumberAndDates) {
  // openssl reads crlnumber as hexadecimal, so "1000" becomes 0x1000 = 4096, which the shell shows
  // in decimal.
  const fs::path pem_crl = openssl_crl(ca_certificate(), ca_key(), "1000", "first");
  const std::string imported = succeed(state_dir(), "crl import root " + pem_crl.string());
  EXPECT_NE(imported.find("\nCRL Imported Successfully\n========================\nCA:           " + ca_id_),
            std::string::npos)
      << imported;
  EXPECT_EQ(field(imported, "CRL Number:"), "4096");
  // The imported CRL keeps openssl's own dates rather than taking new ones.
  EXPECT_EQ(field(imported, "This Update:"), openssl_date(pem_crl, "lastupdate"));
  EXPECT_EQ(field(imported, "Next Update:"), openssl_date(pem_crl, "nextupdate"));
  EXPECT_NE(imported.find("Use 'crl show root' to view details or 'crl export root <path>' to re-export.\n\n"),
            std::string::npos);
  // openssl's index listed one revoked entry, and the imported CRL shows it.
  EXPECT_EQ(field(succeed(state_dir(), "crl show root"), "Revoked:"), "1 certificate(s)");

  // The next one as DER (openssl counted on to 1001).
  const fs::path second = openssl_crl(ca_certificate(), ca_key(), "1001", "second");
  const fs::path der_crl = dir_ / "second.der";
  ASSERT_EQ(testing::run({"openssl", "crl", "-in", second.string(), "-outform", "DER", "-out", der_crl.string()})
                .status,
            0);
  EXPECT_EQ(field(succeed(state_dir(), "crl import " + ca_id_ + " " + der_crl.string()), "CRL Number:"), "4097");
  // The DER import is stored byte for byte under its own number.
  EXPECT_EQ(testing::read_bytes(state_dir() / "crls" / ca_id_ / "crl-4097.der"), testing::read_bytes(der_crl));
  // Generation carries on above the imported numbers.
  EXPECT_EQ(field(succeed(state_dir(), "crl generate root"), "CRL Number:"), "4098");
}

TEST_F(CrlCommands, ImportRefusesACertificateAndAnotherCasCrl) {
  // Another CA, made by openssl alone.
  const fs::path foreign = openssl_self_signed_crl("/CN=Other CA", "0100", "foreign");
  // The CA's own name on a CRL signed by another key.
  const fs::path forged = openssl_self_signed_crl("/O=GRELK PKI/CN=E2E Root", "0200", "forged");

  // One case fails at each stage: a PEM certificate has no CRL markers, the foreign CRL's issuer
  // name differs, and the forged CRL matches the name but not the signing key.
  const struct {
    fs::path file;
    std::string error;
  } cases[] = {
      {ca_certificate(),
       "Error: State error: Invalid state: Not a valid PEM-encoded CRL (missing BEGIN/END X509 CRL markers)\n"},
      {foreign, "Error: State error: Invalid state: CRL issuer does not match the certificate of CA " + ca_id_ + "\n"},
      {forged, "Error: State error: Invalid state: CRL signature does not verify with the certificate of CA " +
                   ca_id_ + "\n"},
  };
  // Each refusal exits with status 1 and prints nothing besides log lines on standard output.
  for (const auto& c : cases) {
    auto result = shell_line(state_dir(), "crl import root " + c.file.string());
    EXPECT_EQ(result.status, 1) << c.file;
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(without_log_lines(result.out), "");
  }
  // Nothing was stored and no number was used.
  EXPECT_EQ(field(succeed(state_dir(), "crl show " + ca_id_), "CRL Number:"), "1");
}

// The expected status and both streams exactly, for each line. "-5", "4x" and an over-long number
// all fail as not a number. 99999999999 parses but is out of range for a date. A missing CA gives
// status 0 for show, but status 1 for export even though the notice goes to standard output.
TEST_F(CrlCommands, ArgumentsAndNotices) {
  const struct {
    const char* line;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"crl", 1, "", "Error: Missing argument: subcommand (generate, show)\n"},
      {"crl list", 1, "", "Error: Unknown command: crl list\n"},
      {"crl generate", 1, "", "Error: Missing argument: CA ID\n"},
      {"crl show", 1, "", "Error: Missing argument: CA ID\n"},
      {"crl export root", 1, "", "Error: Missing argument: CA ID and path\n"},
      {"crl import root", 1, "", "Error: Missing argument: CA ID and CRL file path\n"},
      {"crl generate root --next-update -5", 1, "", "Error: Invalid argument: hours must be a number\n"},
      {"crl generate root --next-update 4x", 1, "", "Error: Invalid argument: hours must be a number\n"},
      {"crl generate root --next-update 18446744073709551616", 1, "",
       "Error: Invalid argument: hours must be a number\n"},
      {"crl generate nowhere", 1, "", "Error: State error: CA not found: nowhere\n"},
      {"crl generate root --next-update 99999999999", 1, "",
       "Error: State error: Invalid state: CRL next update is out of range: 99999999999 hours\n"},
      {"crl show nowhere", 0, "No CRL found for CA: nowhere\nUse 'crl generate nowhere' to create one.\n", ""},
      // Nothing exported is no success; the text stays.
      {"crl export nowhere x.pem", 1, "No CRL found for CA: nowhere\n", ""},
  };
  for (const auto& c : cases) {
    auto result = shell_line(state_dir(), c.line);
    EXPECT_EQ(result.status, c.status) << c.line;
    EXPECT_EQ(without_log_lines(result.out), c.out) << c.line;
    EXPECT_EQ(result.err, c.err) << c.line;
  }

  // The hours of --next-update: only right after the CA id.
  const struct {
    const char* words;
    std::int64_t hours;
  } lifetimes[] = {{"--next-update +6", 6}, {"--next-update", 24}, {"--hours 48", 24}, {"--next-update 48", 48}};
  for (const auto& l : lifetimes) {
    succeed(state_dir(), std::string("crl generate root ") + l.words);
    // Reads the saved CRL's dates from disk, allowing one second of slack for the difference
    // between them.
    auto state = shell::ShellState::load(state_dir());
    ASSERT_TRUE(state);
    const shell::StoredCrl& crl = state->crls().at(ca_id_);
    EXPECT_NEAR(static_cast<double>(crl.next_update.seconds - crl.this_update.seconds),
                static_cast<double>(l.hours * 3600), 1.0)
        << l.words;
  }
}

TEST_F(CrlCommands, ImportOfFilesThatAreNotCrls) {
  // Three kinds of input that are not CRLs: a certificate with a newline in front, an empty file,
  // and PEM markers around byte 0xE9, which is not valid UTF-8. That byte sits at index 25 because
  // the header line plus its newline is 24 + 1 bytes.
  const fs::path blank_first = dir_ / "blank.pem";
  write_file(blank_first, "\n" + read_file(ca_certificate()));
  const fs::path empty = dir_ / "empty.crl";
  write_file(empty, std::string_view(""));
  const fs::path latin1 = dir_ / "latin1.pem";
  write_file(latin1, std::string_view("-----BEGIN X509 CRL-----\n\xe9\n-----END X509 CRL-----\n"));
  const struct {
    fs::path file;
    std::string err;
  } cases[] = {
      // Not starting with "-----BEGIN": taken as DER, and not a CRL.
      {blank_first, "Error: State error: Invalid state: Not a CRL: "},
      {empty, "Error: State error: Invalid state: Not a CRL: "},
      {latin1, "Error: Invalid argument: Invalid PEM encoding in " + latin1.string() +
                   ": invalid utf-8 sequence of 1 bytes from index 25\n"},
      {dir_ / "missing.pem",
       "Error: IO error: Failed to read " + (dir_ / "missing.pem").string() + ": No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto result = shell_line(state_dir(), "crl import root " + c.file.string());
    EXPECT_EQ(result.status, 1) << c.file;
    // Only prefixes are compared, because the detail after "Not a CRL: " is not fixed by these
    // tests.
    EXPECT_TRUE(result.err.starts_with(c.err)) << c.file << ": " << result.err;
  }
}

}  // namespace
}  // namespace grelk::e2e
