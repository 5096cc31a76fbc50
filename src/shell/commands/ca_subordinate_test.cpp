/*
 * Tests the four `ca` subcommands that link a CA of the shell with outside CAs. Each test runs
 * `cmd_ca` on a state fixture and checks the result, the captured standard output and standard
 * error, the files left in a per-test scratch working directory, and the saved state file. The
 * Subordinate fixture moves the process into that scratch directory so default output names land
 * there, captures both streams around each call, and makes root CAs through `ca init`.
 * ImportSigned builds on it: its constructor runs generate-csr once to get sub.key, and its helper
 * signs certificates for that key whose shape each test varies. Most tests loop over tables of
 * cases that share input files written once before the loop.
 */
#include "shell/commands/ca_subordinate.h"

#include <regex>

#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/ca/ceremony.h"
#include "core/cert/builder.h"
#include "core/encoding/pem.h"
#include "shell/commands/ca.h"
#include "shell/commands/command_test_support.h"
#include "shell/terminal/text.h"
#include "testing/keys.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;
using test::parse_x509;
using testing::read_file;
using testing::write_file;

// Seconds in a day. days_left rounds by half of it, and the Shape offsets of ImportSigned are
// multiples of it.
constexpr std::int64_t kDay = 86400;

// Current time in whole seconds on the engine's clock. The validity offsets of a Shape are added
// to it.
std::int64_t now_seconds() { return core::UtcDateTime::now().seconds; }

// A request for a new key of the kind, made by the engine; its PEM.
std::string request_pem(const std::string& common_name, AlgorithmId kind = AlgorithmId::EcdsaP256) {
  // Only the subject and algorithm are set; the rest of CaSettings keeps its defaults. The key
  // made with the request is dropped, so these requests serve only the signing side of the tests.
  core::CaSettings settings;
  settings.subject = core::NameBuilder(common_name).build();
  settings.algorithm = kind;
  return core::CaCeremony::generate_subordinate_csr(std::move(settings)).value().csr_pem;
}

// The days from now to the certificate's notAfter, rounded.
std::int64_t days_left(const X509* certificate) {
  // ASN1_TIME_diff with a null `from` measures from the current time. It splits the span into
  // whole days and leftover seconds.
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate));
  // A leftover above half a day adds a day. Example: a certificate made for 3650 days and read a
  // second later gives days 3649 and seconds 86399. That is above 43200, so the result is 3650.
  return days + (seconds > kDay / 2 ? 1 : 0);
}

// Scratch working directory, command runner with captured output, and root-CA maker shared by
// every test here, including ImportSigned.
class Subordinate : public test::StateFixture {
 protected:
  // Default outputs land in the working directory: a scratch one per test.
  Subordinate() : saved_directory_(std::filesystem::current_path()) {
    std::filesystem::create_directories(work());
    std::filesystem::current_path(work());
  }
  ~Subordinate() override { std::filesystem::current_path(saved_directory_); }

  // One command's outcome: its result and everything it printed on each stream.
  struct Run {
    CommandResult result;
    std::string out;
    std::string err;
    // Empty on success. A case that should fail but succeeds then fails its starts_with or find
    // check instead of reading an error that is not there.
    std::string error() const { return result ? std::string() : result.error().message(); }
  };
  // Both streams are captured before the call and both captures are ended after it, whether the
  // command failed or not. A capture left open would swallow the next call's output.
  Run ca(std::vector<std::string> words) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CommandResult result = cmd_ca(state(), words);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {std::move(result), std::move(out), ::testing::internal::GetCapturedStderr()};
  }

  // Subdirectory of the fixture's temporary directory. It is the process's working directory for
  // the whole test.
  std::filesystem::path work() const { return dir_.path() / "work"; }
  // The names in the working directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // Only direct entries are listed, not the contents of subdirectories. A directory shows up by
    // its own name.
    for (const auto& entry : std::filesystem::directory_iterator(work())) names.push_back(entry.path().filename());
    // Sorted, so the comparisons do not depend on the order the directory lists its entries in.
    std::sort(names.begin(), names.end());
    return names;
  }

  // A root CA of the state, made by `ca init`; its record.
  StoredCa make_root(const std::string& common_name = "Test Root") {
    // `-q` keeps the init ceremony quiet. Its output is captured here anyway and never checked.
    auto made = ca({"init", "-q", "--cn", common_name});
    EXPECT_TRUE(made.result) << made.error();
    // The CA is found by common name. With two CAs of one name this returns whichever comes first
    // in the state's order.
    for (const auto& [id, record] : state().cas()) {
      if (record.common_name == common_name) return record;
    }
    // A failed init is recorded as a test failure. The default record returned lets the test go on
    // to its own checks.
    ADD_FAILURE() << "no CA " << common_name;
    return {};
  }

  // The raw saved text. Tests compare it before and after a command to prove the command saved
  // nothing.
  std::string state_file() const { return read_file(state_dir() / "state.json"); }

 private:
  std::filesystem::path saved_directory_;
};

// --- sign-csr ---------------------------------------------------------------

TEST_F(Subordinate, SignCsrWithTheRootAlias) {
  // The only CA of the state, so the alias "root" and its id mean the same CA here.
  const StoredCa root = make_root();
  write_file(work() / "req.pem", request_pem("Sub CA"));
  const std::string state_before = state_file();

  // No `-o`: the output is named after req.pem and written in the working directory.
  auto signed_csr = ca({"sign-csr", "root", "req.pem"});
  ASSERT_TRUE(signed_csr.result) << signed_csr.error();
  EXPECT_EQ(signed_csr.err, "");
  auto certificate = parse_x509(read_file(work() / "req.crt"));
  auto root_certificate = parse_x509(*root.certificate_pem);
  // The serial is 40 hex digits. Expires shows only the date, so the regex stays true whatever
  // second the test runs in.
  const std::regex report(
      "\nSubordinate CA certificate signed!\n\n"
      "  Serial:      [0-9a-f]{40}\n"
      "  Subject:     Sub CA\n"
      "  Issuer:      Test Root\n"
      "  Expires:     \\d{4}-\\d\\d-\\d\\d\n"
      "  Path Length: 0\n"
      "  Output:      req.crt\n\n"
      "Import this certificate on the subordinate CA to complete the chain.\n\n");
  EXPECT_TRUE(std::regex_match(signed_csr.out, report)) << signed_csr.out;
  // With no options the certificate runs for 3650 days and allows no further CA below it (path
  // length 0).
  EXPECT_EQ(days_left(certificate.get()), 3650);
  EXPECT_EQ(X509_get_pathlen(certificate.get()), 0);
  // Chained by name bytes and key identifier, signed by the root.
  EXPECT_EQ(test::name_der(X509_get_issuer_name(certificate.get())),
            test::name_der(X509_get_subject_name(root_certificate.get())));
  EXPECT_EQ(test::authority_key_id(certificate.get()), test::subject_key_id(root_certificate.get()));
  EXPECT_TRUE(test::signed_by(certificate.get(), root_certificate.get()));
  // The raised issue counter is not kept.
  EXPECT_EQ(state_file(), state_before);
  // Reloading drops the in-memory state, which may hold the raised counter, and reads back what is
  // on disk. The value 0 is the one `ca init` saved.
  reload();
  EXPECT_EQ(state().get_ca(root.id).value()->serial_counter, 0u);
}

// Each case runs with its own options after the same three words. Every run writes req.crt again,
// and each run's certificate is read right after it.
TEST_F(Subordinate, SignCsrOptionsAsScanned) {
  make_root();
  write_file(work() / "req.pem", request_pem("Sub CA"));
  struct Case {
    std::vector<std::string> options;
    std::string path_length;  // as reported
    int pathlen;              // in the certificate; -1: none
    std::int64_t days;
    std::string warning;  // on standard error
  };
  // The occurrence that decided an option's value counts; the others are named.
  auto repeat = [](const char* which, const char* name, const char* counts) {
    return std::string("Warning: ca sign-csr ignores the ") + which + " \"" + name + "\" (the " + counts +
           " counts)\n";
  };
  // --path-length and --no-path-limit set one value, so whichever comes later decides. An option
  // with no word after it still counts as an occurrence, but it sets nothing, so the earlier value
  // stays. A value that is not a number falls back to the default (0 or 3650) with a warning, even
  // when an earlier occurrence had a good one. A leading "+" is accepted, but "+" alone is not a
  // number.
  const Case cases[] = {
      {{"--no-path-limit"}, "unlimited", -1, 3650, ""},
      {{"--no-path-limit", "--path-length", "1"}, "1", 1, 3650,
       repeat("first", "--no-path-limit", "second, \"--path-length\",")},
      {{"--path-length", "1", "--no-path-limit"}, "unlimited", -1, 3650,
       repeat("first", "--path-length", "second, \"--no-path-limit\",")},
      {{"--path-length", "+255"}, "255", 255, 3650, ""},
      {{"--path-length", "3", "--path-length"}, "3", 3, 3650, repeat("second", "--path-length", "first")},
      {{"--path-length", "x"}, "0", 0, 3650, "Warning: unknown value \"x\" for --path-length; using 0\n"},
      // The value is the next word, whatever it looks like.
      {{"--path-length", "--no-path-limit"}, "0", 0, 3650,
       "Warning: unknown value \"--no-path-limit\" for --path-length; using 0\n"},
      {{"--days", "+7"}, "0", 0, 7, ""},
      {{"--days", "7", "--days"}, "0", 0, 7, repeat("second", "--days", "first")},
      {{"--days", "30", "--days", "x"}, "0", 0, 3650,
       repeat("first", "--days", "second") + "Warning: unknown value \"x\" for --days; using 3650\n"},
      {{"--days", "-5", "--days", "+"}, "0", 0, 3650,
       repeat("first", "--days", "second") + "Warning: unknown value \"+\" for --days; using 3650\n"},
      {{"--days", "x", "--days", "9"}, "0", 0, 9, repeat("first", "--days", "second")},
  };
  // SCOPED_TRACE prints the case's options with any failure, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> words = {"sign-csr", "root", "req.pem"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    auto run = ca(words);
    ASSERT_TRUE(run.result) << run.error();
    // In the --days cases the reported path length stays "0", the default, since no path option is
    // given.
    EXPECT_NE(run.out.find("  Path Length: " + c.path_length + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.warning);
    auto certificate = parse_x509(read_file(work() / "req.crt"));
    EXPECT_EQ(X509_get_pathlen(certificate.get()), c.pathlen);
    EXPECT_EQ(days_left(certificate.get()), c.days);
  }
}

// A second root ("Foreign") is made before the state is read. Its certificate is the input of
// cross-certify, and the saved state includes it from then on.
TEST_F(Subordinate, NumbersBeyondTheirRangeAreRefusedBeforeAnythingIsWritten) {
  const StoredCa root = make_root();
  write_file(work() / "req.pem", request_pem("Sub CA"));
  write_file(work() / "foreign.pem", make_root("Foreign").certificate_pem.value());
  const std::string state_before = state_file();
  // 4294967296 and the 20-digit value lie past the limit the message names, and 256 past 255. The
  // error is raised even where a later option would only have fallen back to its default, as with
  // "--days x".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--days", "4294967296"}, "Invalid argument: --days 4294967296 is out of range (at most 4294967295)"},
      {{"--days", "99999999999999999999"},
       "Invalid argument: --days 99999999999999999999 is out of range (at most 4294967295)"},
      {{"--path-length", "256"}, "Invalid argument: --path-length 256 is out of range (at most 255)"},
      {{"--path-length", "300", "--days", "x"}, "Invalid argument: --path-length 300 is out of range (at most 255)"},
      // A number that fits but whose end date no certificate can hold.
      {{"--days", "4294967295"}, "Invalid argument: --days 4294967295: "},
  };
  for (const auto& [options, error] : cases) {
    for (std::string subcommand : {"sign-csr", "cross-certify"}) {
      SCOPED_TRACE(subcommand + " " + ::testing::PrintToString(options));
      // Named by id, because two roots now exist. cross-certify takes the foreign certificate
      // where sign-csr takes the request.
      std::vector<std::string> words = {subcommand, root.id, subcommand == "sign-csr" ? "req.pem" : "foreign.pem"};
      words.insert(words.end(), options.begin(), options.end());
      auto run = ca(words);
      EXPECT_TRUE(run.error().starts_with(error)) << run.error();
      // Nothing is printed on standard output before the refusal.
      EXPECT_EQ(run.out, "");
    }
  }
  // Only the two inputs remain, so neither subcommand left an output file for any case.
  EXPECT_EQ(files(), (std::vector<std::string>{"foreign.pem", "req.pem"}));
  EXPECT_EQ(state_file(), state_before);
}

TEST_F(Subordinate, SignCsrOutputNames) {
  make_root();
  const std::string pem = request_pem("Sub CA");
  // Inputs live in a subdirectory, while outputs come out in the working directory. This shows a
  // default output is named after the input's file name, not written beside it.
  std::filesystem::create_directories(work() / "in");
  struct Case {
    std::string input;
    std::vector<std::string> options;
    std::string output;
  };
  // Only the last extension is replaced by ".crt". A name with none, or only a leading dot, gets
  // ".crt" added. `-o` is used as given, extension and all.
  const Case cases[] = {
      {"in/req.v2.pem", {}, "req.v2.crt"},
      {"in/noext", {}, "noext.crt"},
      {"in/.hidden", {}, ".hidden.crt"},
      {"in/r\xff.pem", {}, "r\xef\xbf\xbd.crt"},  // a byte that is not UTF-8 becomes U+FFFD
      {"in/req.pem", {"-o", "chosen.pem"}, "chosen.pem"},
      {"in/req.pem", {"--output", "x.crt", "-o"}, "req.crt"},  // a trailing -o clears the output
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case writes its own input. All of them hold the same request.
    write_file(work() / c.input, pem);
    std::vector<std::string> words = {"sign-csr", "root", c.input};
    words.insert(words.end(), c.options.begin(), c.options.end());
    auto run = ca(words);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_NE(run.out.find("  Output:      " + c.output + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(parse_x509(read_file(work() / c.output)));
  }
}

TEST_F(Subordinate, SignCsrInputsAndFailures) {
  const StoredCa root = make_root();
  const std::string pem = request_pem("Sub CA");
  // The DER of the request's single PEM block. Signing it proves raw DER input is accepted.
  write_file(work() / "req.der", pem::parse(pem).blocks.at(0).der);
  // Has no request marker, so its bytes go to signing as they are and fail there, not at PEM
  // decoding.
  write_file(work() / "plain.txt", "not a request");
  // Holds the marker but a body that is not Base64, so PEM decoding fails and names the file.
  write_file(work() / "broken.pem", "-----BEGIN CERTIFICATE REQUEST-----\n!!!\n-----END CERTIFICATE REQUEST-----\n");
  // The self-signature no longer matches once a byte of the subject changes.
  {
    Bytes der = pem::parse(pem).blocks.at(0).der;
    // `std::end` minus one leaves out the literal's terminating NUL, so only the six name bytes
    // are searched for.
    auto at = std::search(der.begin(), der.end(), std::begin("Sub CA"), std::end("Sub CA") - 1);
    ASSERT_NE(at, der.end());
    *at = 'X';
    write_file(work() / "tampered.der", der);
  }
  // Both are Root CAs: "root" would find the first of them, so the tests name the real one.
  StoredCa keyless = root.clone();
  keyless.id = "keyless";
  keyless.private_key_pem.reset();
  ASSERT_TRUE(state().add_ca(keyless));
  StoredCa certless = root.clone();
  certless.id = "certless";
  certless.certificate_pem.reset();
  ASSERT_TRUE(state().add_ca(certless));

  // Signing from DER with an explicit output. The file is checked to be a certificate.
  auto der = ca({"sign-csr", root.id, "req.der", "-o", "from-der.crt"});
  ASSERT_TRUE(der.result) << der.error();
  EXPECT_TRUE(parse_x509(read_file(work() / "from-der.crt")));

  // The file is looked for before the CA: "nope" with a missing file reports the file, and with an
  // existing file reports the CA. "work" names a directory (made below), so reading it is an IO
  // error. plain.txt fails inside signing, since it is not PEM and is taken as DER.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"sign-csr"}, "Missing argument: ca sign-csr <ca-id> <csr-file.pem>"},
      {{"sign-csr", "root"}, "Missing argument: ca sign-csr <ca-id> <csr-file.pem>"},
      {{"cross-certify", "root"}, "Missing argument: ca cross-certify <ca-id> <foreign-cert.pem>"},
      {{"sign-csr", "nope", "missing.pem"}, "Invalid argument: CSR file not found: missing.pem"},
      {{"cross-certify", "nope", "missing.pem"}, "Invalid argument: Foreign CA certificate file not found: missing.pem"},
      {{"sign-csr", "nope", "req.der"}, "State error: CA not found: nope"},
      {{"sign-csr", root.id, "work"}, "IO error: "},
      {{"sign-csr", root.id, "broken.pem"}, "Invalid argument: Invalid PEM in broken.pem: invalid Base64"},
      {{"sign-csr", root.id, "plain.txt"}, "Invalid argument: Failed to sign CSR: "},
      {{"sign-csr", root.id, "tampered.der"},
       "Invalid argument: Failed to sign CSR: Invalid CSR in tampered.der: CSR signature"},
      {{"sign-csr", "keyless", "req.der"}, "State error: Invalid state: CA has no private key"},
      {{"sign-csr", "certless", "req.der"}, "Invalid argument: CA 'certless' has no certificate"},
  };
  // Makes "work" inside the working directory as an input that cannot be read as a file. It is
  // listed before the loop, so the listing after the loop must match it exactly.
  std::filesystem::create_directories(work() / "work");
  const std::vector<std::string> before = files();
  for (const auto& [words, error] : failures) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto run = ca(words);
    EXPECT_TRUE(run.error().starts_with(error)) << run.error();
  }
  // No failing case left or removed a file.
  EXPECT_EQ(files(), before);
}

TEST_F(Subordinate, OutputsAreReplacedWholeAndNeverWrittenThroughALink) {
  // Two roots: the alias "root" would find either, so the CA is named by its id.
  const std::string root = make_root().id;
  write_file(work() / "req.pem", request_pem("Sub CA"));
  write_file(work() / "foreign.pem", make_root("Foreign").certificate_pem.value());
  write_file(work() / "target", "not ours to change");
  // link.crt points at a regular file. Writing through the link would change that file's contents.
  std::filesystem::create_symlink(work() / "target", work() / "link.crt");
  ::mkfifo((work() / "fifo.pem").c_str(), 0600);
  // Each subcommand refuses a link as its output. For generate-csr, -o link.crt also fixes the
  // key's name, link.crt.key.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"sign-csr", root, "req.pem", "-o", "link.crt"}, "Refusing to write through symbolic link: link.crt"},
      {{"cross-certify", root, "foreign.pem", "-o", "link.crt"}, "Refusing to write through symbolic link: link.crt"},
      {{"generate-csr", "--cn", "Sub", "-o", "link.crt"}, "Refusing to write through symbolic link: link.crt"},
      {{"sign-csr", root, "fifo.pem"}, "IO error: Not a regular file: fifo.pem"},
  };
  for (const auto& [words, error] : refused) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto run = ca(words);
    EXPECT_NE(run.error().find(error), std::string::npos) << run.error();
  }
  // The link's target is untouched by every refused command.
  EXPECT_EQ(read_file(work() / "target"), "not ours to change");
  // The request's key went with the request that could not be written.
  EXPECT_FALSE(std::filesystem::exists(work() / "link.crt.key"));

  // An existing output is replaced by a file of ours, never group- or
  // other-writable whatever the umask; the key is owner-only.
  write_file(work() / "req.crt", "old");
  ::chmod((work() / "req.crt").c_str(), 0666);
  // Umask 0 for the rest of the test, so the modes checked below come from the code itself, not
  // from a umask that would have masked them anyway.
  testing::UmaskGuard open_umask(0);
  ASSERT_TRUE(ca({"sign-csr", root, "req.pem"}).result);
  // Default names from CN "Open": open.csr and open.key.
  ASSERT_TRUE(ca({"generate-csr", "--cn", "Open"}).result);
  EXPECT_EQ(test::file_mode(work() / "req.crt"), 0644u);
  EXPECT_TRUE(parse_x509(read_file(work() / "req.crt")));
  EXPECT_EQ(test::file_mode(work() / "open.csr"), 0644u);
  EXPECT_EQ(test::file_mode(work() / "open.key"), 0600u);
}

// --- cross-certify ------------------------------------------------------------

TEST_F(Subordinate, CrossCertifyKeepsTheForeignNameAndKeyIdentifierAndCountsTheIssue) {
  make_root();
  // A foreign CA whose key identifier is not ours to compute (another
  // implementation's method).
  const core::KeyPair& foreign_key = testing::test_key(AlgorithmId::EcdsaP384);
  // Twenty arbitrary bytes. Finding them in the cross-certificate shows the foreign identifier is
  // copied, not recomputed from the key.
  const Bytes foreign_ski = testing::from_hex("0102030405060708090a0b0c0d0e0f1011121314");
  // Self-signed by the P-384 test key, with an organization in the subject, so the full name bytes
  // can be compared later.
  auto foreign = core::CertificateBuilder::create(core::NameBuilder("Foreign Root").organization("Elsewhere").build(),
                                                  foreign_key.public_key_der().value(), AlgorithmId::EcdsaP384)
                     .basic_constraints(true, std::nullopt)
                     .subject_key_identifier(foreign_ski)
                     .build_and_sign(foreign_key.algorithm())
                     .value();
  write_file(work() / "foreign.pem", core::encode_certificate_pem(foreign).value());

  // The upper-case alias still finds the only root of the state.
  auto crossed = ca({"cross-certify", "ROOT", "foreign.pem"});
  ASSERT_TRUE(crossed.result) << crossed.error();
  EXPECT_NE(crossed.out.find("\nCross-certificate issued!\n\n  Serial:      "), std::string::npos) << crossed.out;
  EXPECT_NE(crossed.out.find("  Subject:     Foreign Root\n  Issuer:      Test Root\n"), std::string::npos);
  // Without options a cross-certificate allows path length 2. The default output is named
  // "cross-cert-" plus the input's name without its extension.
  EXPECT_NE(crossed.out.find("  Path Length: 2\n  Output:      cross-cert-foreign.crt\n\n"
                             "This cross-certificate creates a trust bridge:\n"
                             "  Relying parties that trust 'Test Root' can now validate\n"
                             "  certificates issued under 'Foreign Root'.\n\n"),
            std::string::npos)
      << crossed.out;
  auto certificate = parse_x509(read_file(work() / "cross-cert-foreign.crt"));
  // Without --days a cross-certificate runs 1825 days.
  EXPECT_EQ(days_left(certificate.get()), 1825);
  EXPECT_EQ(X509_get_pathlen(certificate.get()), 2);
  // The subject is the foreign certificate's name DER, byte for byte.
  EXPECT_EQ(test::name_der(X509_get_subject_name(certificate.get())), Bytes(foreign.subject_der().begin(),
                                                                           foreign.subject_der().end()));
  EXPECT_EQ(test::subject_key_id(certificate.get()), foreign_ski);

  // The counter of the CA found through the alias is raised and saved.
  reload();
  EXPECT_EQ(state().get_ca("root").value()->serial_counter, 1u);
  ASSERT_TRUE(ca({"cross-certify", "root", "foreign.pem", "-o", "again.crt"}).result);
  reload();
  EXPECT_EQ(state().get_ca("root").value()->serial_counter, 2u);

  // A key kind the engine does not certify is refused before the count.
  const core::KeyPair& ed25519 = testing::test_key(AlgorithmId::Ed25519);
  auto unsupported = core::CertificateBuilder::create(core::NameBuilder("Edwards").build(),
                                                      ed25519.public_key_der().value(), AlgorithmId::Ed25519)
                         .basic_constraints(true, std::nullopt)
                         .build_and_sign(ed25519.algorithm())
                         .value();
  // Written as DER, which the input reader accepts as it is.
  write_file(work() / "edwards.der", unsupported.der());
  // The whole message is pinned, including the public-key OID the engine reports as unknown.
  EXPECT_EQ(ca({"cross-certify", "root", "edwards.der"}).error(),
            "Invalid argument: Failed to cross-certify: Unsupported algorithm: Unknown SPKI algorithm OID: 1.3.101.112");
  reload();
  // The refusal comes before the counter is raised and saved, and before any output file is named.
  EXPECT_EQ(state().get_ca("root").value()->serial_counter, 2u);
  EXPECT_FALSE(std::filesystem::exists(work() / "cross-cert-edwards.crt"));
}

// The cross-certificate keeps its own path length and carries no
// nameConstraints; what the foreign certificate says that it does not is
// told on standard error, and the certificate is issued as asked.
TEST_F(Subordinate, CrossCertifyTellsWhatTheForeignCertificateLimitsAndTheCrossCertificateDoesNot) {
  const StoredCa root = make_root();
  const core::KeyPair& partner_key = testing::test_key(AlgorithmId::EcdsaP384);
  core::NameConstraints names;
  names.permitted_dns = {".partner.example"};
  // The partner certificate allows path length 1. The flag decides whether it also carries
  // nameConstraints. Both versions share one key and subject.
  auto partner = [&](std::optional<core::NameConstraints> constraints) {
    auto builder = core::CertificateBuilder::create(core::NameBuilder("Partner CA").build(),
                                                    partner_key.public_key_der().value(), AlgorithmId::EcdsaP384)
                       .basic_constraints(true, 1);
    // The setter is called for its effect on `builder`. Its return value is not used.
    if (constraints) builder.name_constraints(*constraints);
    return core::encode_certificate_pem(std::move(builder).build_and_sign(partner_key.algorithm()).value()).value();
  };
  write_file(work() / "limited.pem", partner(names));
  write_file(work() / "free.pem", partner(std::nullopt));
  // The cross-certificate's path length is compared with the foreign one: a warning is given only
  // when it allows more. Name constraints are never copied, so every certificate that has them
  // gets the second warning.
  const std::string longer =
      "Warning: the cross-certificate allows path length 2, the certificate in limited.pem allows 1\n";
  const std::string named =
      "Warning: the certificate in limited.pem carries nameConstraints that the cross-certificate does not\n";
  struct Case {
    std::vector<std::string> words;
    std::string err;
    int path_length;  // of the cross-certificate, as X509_get_pathlen reads it
  };
  const Case cases[] = {
      {{"limited.pem"}, longer + named, 2},
      {{"limited.pem", "--path-length", "1"}, named, 1},
      {{"limited.pem", "--path-length", "0"}, named, 0},
      {{"limited.pem", "--no-path-limit"},
       "Warning: the cross-certificate allows any path length, the certificate in limited.pem allows 1\n" + named, -1},
      {{"free.pem", "--path-length", "1"}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> words = {"cross-certify", root.id};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // Every case writes cross.crt, so each run replaces the previous certificate.
    words.insert(words.end(), {"-o", "cross.crt"});
    auto crossed = ca(words);
    ASSERT_TRUE(crossed.result) << crossed.error();
    EXPECT_EQ(crossed.err, c.err);
    auto certificate = parse_x509(read_file(work() / "cross.crt"));
    // X509_get_pathlen reads -1 when the certificate sets no path length limit. That is what
    // --no-path-limit gives.
    EXPECT_EQ(X509_get_pathlen(certificate.get()), c.path_length);
    // -1 means no nameConstraints extension was found, whatever the foreign certificate carried.
    EXPECT_EQ(X509_get_ext_by_NID(certificate.get(), NID_name_constraints, -1), -1);
  }
}

// A certificate asked to outlive the issuing CA is issued as asked, and
// the operator is told on standard error, as cert issue tells it.
TEST_F(Subordinate, CertificatesOutlivingTheIssuerAreIssuedWithAWarning) {
  // Two roots, whose certificates end in different seconds when they were
  // made in different seconds: the alias "root" would find either.
  const StoredCa root = make_root();
  write_file(work() / "req.pem", request_pem("Sub CA"));
  write_file(work() / "foreign.pem", make_root("Foreign").certificate_pem.value());
  const std::pair<std::string, std::string> cases[] = {
      {"sign-csr", "req.pem"},
      {"cross-certify", "foreign.pem"},
  };
  for (const auto& [subcommand, input] : cases) {
    SCOPED_TRACE(subcommand);
    // 30 days ends well before the root's own end date, so nothing is said.
    auto within = ca({subcommand, root.id, input, "--days", "30", "-o", "within.crt"});
    ASSERT_TRUE(within.result) << within.error();
    EXPECT_EQ(within.err, "");

    // 99999 days outlives the 3650-day root, yet the certificate is issued with the full span.
    auto beyond = ca({subcommand, root.id, input, "--days", "99999", "-o", "beyond.crt"});
    ASSERT_TRUE(beyond.result) << beyond.error();
    const std::string pem = read_file(work() / "beyond.crt");
    EXPECT_EQ(days_left(parse_x509(pem).get()), 99999);
    const core::UtcDateTime not_after = core::parse_certificate_pem(pem).value().not_after();
    // The warning shows both end dates with their time of day. The root's date is the one its
    // record stores.
    EXPECT_EQ(beyond.err, "Warning: the certificate is valid until " + display_date_time(not_after) +
                              ", after its issuing CA's certificate expires (" + display_date_time(root.expires_at) +
                              "); relying parties will not accept it after that\n");
    // The report shows only the date, and the warning goes to standard error only.
    EXPECT_NE(beyond.out.find("  Expires:     " + display_date(not_after) + "\n"), std::string::npos) << beyond.out;
    EXPECT_EQ(beyond.out.find("Warning"), std::string::npos) << beyond.out;
  }
}

// --- generate-csr ---------------------------------------------------------------

TEST_F(Subordinate, GenerateCsrFileNames) {
  struct Case {
    std::vector<std::string> options;
    std::string request;
    std::string key;
  };
  // Without -o the names come from the CN: lowered, with spaces turned into hyphens and "/" into
  // "_". With -o the key takes the output's name, with ".csr" replaced by ".key" or ".key" added
  // when the name does not end in ".csr". The last case's non-ASCII first letter is lowered too.
  const Case cases[] = {
      {{"--cn", "My Sub CA"}, "my-sub-ca.csr", "my-sub-ca.key"},
      {{"--cn", "X", "--output", "sub.pem"}, "sub.pem", "sub.pem.key"},
      {{"--cn", "Y", "-o", "y.csr"}, "y.csr", "y.key"},
      // "/" would leave the working directory; case is lowered beyond ASCII.
      {{"--cn", "\xc3\x9c" "BER Sub/CA"}, "\xc3\xbc" "ber-sub_ca.csr", "\xc3\xbc" "ber-sub_ca.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> words = {"generate-csr"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    auto run = ca(words);
    ASSERT_TRUE(run.result) << run.error();
    // The report names both files, then gives the exact import command for the key.
    EXPECT_NE(run.out.find("  CSR file:     " + c.request + "\n  Key file:     " + c.key + " (keep secure!)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  ca import-signed --csr-key " + c.key + " --cert <signed.crt>\n"), std::string::npos);
    // The key is owner-only whatever name it gets.
    EXPECT_EQ(test::file_mode(work() / c.key), 0600u);
    // The request verifies and carries the key written beside it.
    auto verified = testing::run({"openssl", "req", "-verify", "-noout", "-in", (work() / c.request).string()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The public key in the request and the one derived from the key file must print the same PEM.
    auto from_request = testing::run({"openssl", "req", "-noout", "-pubkey", "-in", (work() / c.request).string()});
    auto from_key = testing::run({"openssl", "pkey", "-pubout", "-in", (work() / c.key).string()});
    EXPECT_EQ(from_request.out, from_key.out);
  }
}

TEST_F(Subordinate, GenerateCsrReport) {
  // RSA-2048 is accepted as an algorithm. --org adds an organization to the subject.
  auto run = ca({"generate-csr", "--cn", "Sub", "--org", "Org", "--algorithm", "RSA-2048"});
  ASSERT_TRUE(run.result) << run.error();
  // The whole report is pinned. The algorithm is shown as "RSA-2048" and the names are the
  // defaults from CN "Sub".
  EXPECT_EQ(run.out,
            "\nCSR generated successfully!\n\n"
            "  CSR file:     sub.csr\n"
            "  Key file:     sub.key (keep secure!)\n"
            "  Algorithm:    RSA-2048\n"
            "  Subject CN:   Sub\n\n"
            "Submit the CSR to your parent CA for signing:\n"
            "  Windows AD CS: certreq -submit -attrib \"CertificateTemplate:SubCA\" sub.csr\n"
            "  OpenSSL:       openssl ca -in sub.csr -out signed.crt\n\n"
            "After receiving the signed certificate, import it with:\n"
            "  ca import-signed --csr-key sub.key --cert <signed.crt>\n\n");
  auto subject = testing::run({"openssl", "req", "-noout", "-subject", "-in", (work() / "sub.csr").string()});
  // openssl prints the organization before the common name, the order they have in the request's
  // subject.
  EXPECT_EQ(subject.out, "subject=O = Org, CN = Sub\n");
}

TEST_F(Subordinate, GenerateCsrOptions) {
  // A --cn with no word after it counts as missing, just like no --cn at all.
  EXPECT_EQ(ca({"generate-csr"}).error(), "Missing argument: --cn <common-name> required");
  EXPECT_EQ(ca({"generate-csr", "--org", "O", "--cn"}).error(), "Missing argument: --cn <common-name> required");
  // Neither failure wrote a file.
  EXPECT_EQ(files(), std::vector<std::string>{});

  // "--algo" is a second name for the algorithm option. An unknown value falls back to ECDSA P-256
  // with a warning, and the request is still made.
  auto unknown = ca({"generate-csr", "--cn", "E", "--algo", "ed25519"});
  ASSERT_TRUE(unknown.result) << unknown.error();
  EXPECT_EQ(unknown.err, "Warning: unknown value \"ed25519\" for --algo; using ecdsa-p256\n");
  EXPECT_NE(unknown.out.find("  Algorithm:    ECDSA P-256\n"), std::string::npos);
  // A trailing algorithm option keeps the earlier value.
  auto kept = ca({"generate-csr", "--cn", "K", "--algorithm", "p384", "--algo"});
  ASSERT_TRUE(kept.result) << kept.error();
  EXPECT_EQ(kept.err, "Warning: ca generate-csr ignores the second \"--algo\" (the first, \"--algorithm\", counts)\n");
  EXPECT_NE(kept.out.find("  Algorithm:    ECDSA P-384\n"), std::string::npos);
}

TEST_F(Subordinate, GenerateCsrNeverReplacesAKey) {
  // The default key name for CN "Sub" is sub.key, which already exists here.
  write_file(work() / "sub.key", "the key of a request already sent");
  // A link to a path that does not exist. The key name it occupies (from -o link.csr) still counts
  // as taken.
  std::filesystem::create_symlink(work() / "elsewhere", work() / "link.key");
  for (const auto& words : {std::vector<std::string>{"generate-csr", "--cn", "Sub"},
                            std::vector<std::string>{"generate-csr", "--cn", "Other", "-o", "link.csr"}}) {
    auto refused = ca(words);
    EXPECT_TRUE(refused.error().starts_with("Invalid argument: Key file ")) << refused.error();
    EXPECT_NE(refused.error().find("already exists"), std::string::npos);
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(read_file(work() / "sub.key"), "the key of a request already sent");
  EXPECT_EQ(files(), (std::vector<std::string>{"link.key", "sub.key"}));

  // A request that cannot be written takes its new key with it, so the
  // next attempt is not refused.
  std::filesystem::create_directories(work() / "taken.csr");
  auto failed = ca({"generate-csr", "--cn", "Taken", "-o", "taken.csr"});
  EXPECT_TRUE(failed.error().starts_with("IO error: ")) << failed.error();
  // The new key is removed again, so a retry with the same name is not refused for its key.
  EXPECT_FALSE(std::filesystem::exists(work() / "taken.key"));
}

// --- import-signed ---------------------------------------------------------------

// A key made by generate-csr and certificates for it signed by an outside parent.
class ImportSigned : public Subordinate {
 protected:
  // How a test certificate deviates from a good CA certificate. By default it has cA true,
  // keyCertSign and cRLSign, and is valid from a day ago until a year from now. Offsets are
  // seconds from now. An empty subject keeps "Imported Sub".
  struct Shape {
    bool basic_constraints = true;
    bool ca = true;
    std::optional<std::uint16_t> key_usage = core::KeyUsage::kKeyCertSign | core::KeyUsage::kCrlSign;
    std::int64_t not_before = -kDay;  // from now
    std::int64_t not_after = 365 * kDay;
    std::optional<core::RdnSequence> subject;
  };

  // Runs generate-csr with the default algorithm, which writes sub.key by the naming rule for
  // "sub.csr". That key is loaded as P-256 for certificates signed later.
  ImportSigned() {
    auto made = ca({"generate-csr", "--cn", "Imported Sub", "-o", "sub.csr"});
    EXPECT_TRUE(made.result) << made.error();
    key_ = core::KeyPair::from_pem(read_file(work() / "sub.key"), AlgorithmId::EcdsaP256).value();
  }

  // The certificate for `key` (the generated one when null), as PEM in `file`.
  void certificate(const std::string& file, const Shape& shape, const core::KeyPair* key = nullptr) {
    // The same P-384 test key signs every certificate. The issuer is only a name, and no parent
    // certificate is written anywhere.
    const core::KeyPair& parent = testing::test_key(AlgorithmId::EcdsaP384);
    const core::KeyPair& subject_key = key ? *key : *key_;
    auto builder = core::CertificateBuilder::create(core::NameBuilder("Imported Sub").build(),
                                                    subject_key.public_key_der().value(), subject_key.algorithm_id());
    builder.issuer(core::NameBuilder("Outside Root").build())
        .validity({{now_seconds() + shape.not_before, 0}, {now_seconds() + shape.not_after, 0}});
    // False leaves basicConstraints out entirely. True adds it with cA set from the shape and no
    // path length.
    if (shape.basic_constraints) builder.basic_constraints(shape.ca, std::nullopt);
    if (shape.key_usage) builder.key_usage(core::KeyUsage{*shape.key_usage});
    // A given subject replaces the one passed to create, after the other fields are set.
    if (shape.subject) builder.subject_name(*shape.subject);
    auto built = std::move(builder).build_and_sign(parent.algorithm()).value();
    write_file(work() / file, core::encode_certificate_pem(built).value());
  }

  // The key loaded from sub.key. `certificate` uses it when no other key is passed.
  std::optional<core::KeyPair> key_;
};

TEST_F(ImportSigned, RecordOfTheImportedCa) {
  // Text around the key is kept as read.
  const std::string key_text = "comment line\n" + read_file(work() / "sub.key");
  write_file(work() / "sub.key", key_text);
  certificate("signed.pem", {});
  const core::UtcDateTime before = core::UtcDateTime::now();
  // "--key" is taken here as well as "--csr-key".
  auto imported = ca({"import-signed", "--key", "sub.key", "--cert", "signed.pem"});
  ASSERT_TRUE(imported.result) << imported.error();

  reload();
  // The imported CA is the only one in the state. No root of this shell is needed, and the outside
  // parent is not recorded (parent_id is empty).
  ASSERT_EQ(state().cas().size(), 1u);
  const StoredCa& record = state().cas().begin()->second;
  EXPECT_TRUE(std::regex_match(record.id, std::regex("imported-\\d{8}-\\d{6}"))) << record.id;
  EXPECT_EQ(imported.out, "\nSubordinate CA imported successfully!\n\n  CA ID: " + record.id +
                              "\n  Certificate imported and CA is ready for operation.\n\nNext steps:\n"
                              "  db sync        — Sync CA state to database\n"
                              "  cert issue     — Issue certificates under this CA\n\n");
  EXPECT_EQ(record.common_name, "Imported Sub");
  EXPECT_EQ(record.ca_type, CaType::Intermediate);
  EXPECT_EQ(record.algorithm, AlgorithmId::EcdsaP256);
  EXPECT_GE(record.created_at.seconds, before.seconds);
  auto x509 = parse_x509(*record.certificate_pem);
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(x509.get()));
  // Expiry matches the certificate's notAfter within two seconds of clock drift between the
  // command and this check.
  EXPECT_NEAR(record.expires_at.seconds, now_seconds() + days * kDay + seconds, 2);
  EXPECT_EQ(record.parent_id, std::nullopt);
  EXPECT_EQ(record.serial_counter, 0u);
  EXPECT_EQ(std::string(record.private_key_pem.value()), key_text);
  // The import makes no directory of its own under the state directory.
  EXPECT_FALSE(std::filesystem::exists(state_dir() / record.id));
}

TEST_F(ImportSigned, IdsOfTheSameSecondGetANumber) {
  certificate("signed.pem", {});
  // Every id the import could make in the next seconds is taken once or twice.
  const std::int64_t start = now_seconds();
  // For 30 seconds from now, both the plain id and its "-2" form are taken. The import, which runs
  // within that window, must go on to "-3".
  for (std::int64_t second = start; second < start + 30; ++second) {
    const core::CivilDateTime c = core::UtcDateTime{second, 0}.civil();
    // Room for the fixed format with a four-digit year and the terminating NUL.
    char id[40];
    std::snprintf(id, sizeof id, "imported-%04lld%02u%02u-%02u%02u%02u", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    for (const std::string& taken : {std::string(id), std::string(id) + "-2"}) {
      // A record with only its id set is enough to take that id.
      StoredCa other;
      other.id = taken;
      ASSERT_TRUE(state().add_ca(other));
    }
  }
  auto imported = ca({"import-signed", "--csr-key", "sub.key", "--cert", "signed.pem"});
  ASSERT_TRUE(imported.result) << imported.error();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(imported.out, id, std::regex("CA ID: (imported-\\d{8}-\\d{6}-3)\n"))) << imported.out;
  // The id from the report names the record that was just imported.
  EXPECT_EQ(state().get_ca(id[1].str()).value()->common_name, "Imported Sub");
}

// Each shape breaks one thing a CA certificate needs, except the last certificate, which is for a
// different key than sub.key.
TEST_F(ImportSigned, CertificatesThatCannotBeACaAreRefused) {
  Shape no_constraints;
  no_constraints.basic_constraints = false;
  Shape end_entity;
  end_entity.ca = false;
  Shape no_cert_sign;
  no_cert_sign.key_usage = core::KeyUsage::kDigitalSignature | core::KeyUsage::kCrlSign;
  Shape expired;
  expired.not_before = -30 * kDay;
  expired.not_after = -kDay;
  const core::KeyPair& other_key = testing::test_key(AlgorithmId::EcdsaP256);
  certificate("no-constraints.pem", no_constraints);
  certificate("end-entity.pem", end_entity);
  certificate("no-cert-sign.pem", no_cert_sign);
  certificate("expired.pem", expired);
  // A valid CA certificate, but for a P-256 key other than the one in sub.key.
  certificate("other-key.pem", {}, &other_key);
  write_file(work() / "broken.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n");
  const std::pair<std::string, std::string> refused[] = {
      {"no-constraints.pem", "the certificate is not a CA certificate (no basicConstraints extension)"},
      {"end-entity.pem", "the certificate is not a CA certificate (basicConstraints cA is false)"},
      {"no-cert-sign.pem", "the certificate's keyUsage does not allow signing certificates (no keyCertSign)"},
      {"expired.pem", "the certificate expired on "},
      {"other-key.pem", "Invalid certificate: Certificate public key does not match subordinate key pair"},
  };
  // Each refusal is prefixed the same way. The expired case pins only the start, since its date
  // varies.
  for (const auto& [file, why] : refused) {
    SCOPED_TRACE(file);
    auto run = ca({"import-signed", "--csr-key", "sub.key", "--cert", file});
    EXPECT_TRUE(run.error().starts_with("Invalid argument: Failed to import signed certificate: " + why))
        << run.error();
  }
  EXPECT_TRUE(ca({"import-signed", "--csr-key", "sub.key", "--cert", "broken.pem"})
                  .error()
                  .starts_with("Invalid argument: Invalid certificate PEM in broken.pem: "));
  // No refused import stored anything, and with nothing ever saved the state file still does not
  // exist.
  EXPECT_TRUE(state().cas().empty());
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "state.json"));

  // Not yet valid, or without keyUsage at all: a CA all the same (each of
  // a key of its own: one key is one CA).
  Shape later;
  later.not_before = 10 * kDay;
  Shape no_key_usage;
  no_key_usage.key_usage = std::nullopt;
  const core::KeyPair& p384 = testing::test_key(AlgorithmId::EcdsaP384);
  write_file(work() / "p384.key", std::string(p384.private_key_pem().value()));
  certificate("later.pem", later);
  certificate("no-key-usage.pem", no_key_usage, &p384);
  EXPECT_TRUE(ca({"import-signed", "--csr-key", "sub.key", "--cert", "later.pem"}).result);
  EXPECT_TRUE(ca({"import-signed", "--csr-key", "p384.key", "--cert", "no-key-usage.pem"}).result);
}

TEST_F(ImportSigned, OptionsAndKeys) {
  certificate("signed.pem", {});
  // --csr-key is asked for first, then --cert.
  EXPECT_EQ(ca({"import-signed"}).error(), "Missing argument: --csr-key <key-file> required");
  EXPECT_EQ(ca({"import-signed", "--key", "sub.key"}).error(), "Missing argument: --cert <signed-cert-file> required");
  // A trailing --cert with no value clears the earlier one, so the certificate counts as missing.
  EXPECT_EQ(ca({"import-signed", "--cert", "signed.pem", "--key", "sub.key", "--cert"}).error(),
            "Missing argument: --cert <signed-cert-file> required");
  EXPECT_TRUE(ca({"import-signed", "--key", "missing.key", "--cert", "signed.pem"})
                  .error()
                  .starts_with("IO error: Failed to read missing.key: No such file or directory"));
  // A lone byte that is not valid UTF-8, so reading the key as text fails before any key parsing.
  write_file(work() / "latin1.key", "\xe9");
  EXPECT_EQ(ca({"import-signed", "--key", "latin1.key", "--cert", "signed.pem"}).error(),
            "IO error: Failed to read latin1.key: stream did not contain valid UTF-8");

  // Kinds beyond the four tried are refused, naming the last attempt's failure.
  for (AlgorithmId kind : {AlgorithmId::Ed25519, AlgorithmId::Rsa3072}) {
    write_file(work() / "other.key", std::string(testing::test_key(kind).private_key_pem().value()));
    EXPECT_TRUE(ca({"import-signed", "--key", "other.key", "--cert", "signed.pem"})
                    .error()
                    .starts_with("Invalid argument: Failed to load private key from other.key (tried ECDSA "
                                 "P-256/P-384, RSA 2048/4096): "));
  }
  // A P-384 key loads as such.
  const core::KeyPair& p384 = testing::test_key(AlgorithmId::EcdsaP384);
  write_file(work() / "p384.key", std::string(p384.private_key_pem().value()));
  certificate("p384.pem", {}, &p384);
  ASSERT_TRUE(ca({"import-signed", "--key", "p384.key", "--cert", "p384.pem"}).result);
  // The kind is found from the key itself, since no algorithm option is given.
  EXPECT_EQ(state().cas().begin()->second.algorithm, AlgorithmId::EcdsaP384);
}

TEST_F(ImportSigned, ASubjectWithoutCommonNameIsNamedByItsText) {
  // C=DE, O=Org
  Shape shape;
  // A subject with no common name, given as DER, replaces the default one.
  shape.subject = core::RdnSequence::from_der(testing::from_hex("301b310b3009060355040613024445310c300a060355040a0c034f7267"))
                      .value();
  certificate("nameless.pem", shape);
  ASSERT_TRUE(ca({"import-signed", "--key", "sub.key", "--cert", "nameless.pem"}).result);
  // With no CN to take, the record's name is the subject's whole text, in the order the expected
  // string shows.
  EXPECT_EQ(state().cas().begin()->second.common_name, "O=Org,C=DE");
}

}  // namespace
}  // namespace grelk::shell
