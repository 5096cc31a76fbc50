// test-labels: e2e interop
// The ceremony command end to end: its arguments and notices, the verify and
// execute reports, and approvals made at a terminal with keys made by
// openssl, whose signatures openssl verifies over the approval message read
// back by an independent CBOR decoder (python3-cbor2). Also: one key counts
// once, two approvers at the same moment both keep their approval, and a
// full disk leaves the file whole.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ceremony/approval.h"
#include "ceremony/ceremony_test_support.h"
#include "ceremony/format.h"
#include "core/encoding/hex.h"
#include "pty_session.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using ceremony::CeremonyFile;
using testing::read_bytes;
using testing::TempDir;

// The approvals of a file as python3-cbor2 reads them, and the message they sign.
constexpr const char* kInspect = R"(
import hashlib, json, sys, cbor2
data = open(sys.argv[1], 'rb').read()
assert data[:16] == b'GRELK-CEREMONY\0\0'
f = cbor2.loads(data[16:])
message = bytes(f['header']['ceremony_id']) + hashlib.sha256(bytes(f['encrypted_payload'])).digest()
print(json.dumps({'message': message.hex(), 'approvals': [
    {'approver': a['approver'], 'key_id': bytes(a['key_id']).hex(), 'role': a['role'],
     'approved_at': a['approved_at'], 'signature': bytes(a['signature']).hex(), 'comment': a['comment']}
    for a in f['approvals']]}))
)";

nlohmann::json inspect(const fs::path& file) {
  auto result = testing::run({"/usr/bin/python3", "-c", kInspect, file.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return nlohmann::json::parse(result.out, nullptr, false);
}

struct KeyKind {
  const char* name;
  std::vector<std::string> genpkey;  // openssl genpkey options
  const char* digest;                // of openssl dgst
  const char* shown;                 // "Key algorithm: {}"
};

const KeyKind kP256{"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "-sha256", "EcdsaP256"};
const KeyKind kP384{"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, "-sha384", "EcdsaP384"};
const KeyKind kRsa2048{"rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha256", "Rsa2048"};

class CeremonyCommands : public ::testing::Test {
 protected:
  fs::path state() const { return dir_ / "state"; }
  fs::path path(const std::string& name) const { return dir_ / name; }

  // An unencrypted PKCS#8 PEM key made by openssl; `extra` adds options.
  fs::path openssl_key(const std::string& name, const std::vector<std::string>& genpkey,
                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"openssl", "genpkey"};
    args.insert(args.end(), genpkey.begin(), genpkey.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-out", path(name).string()});
    auto made = testing::run(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return path(name);
  }

  ceremony::KeyId key_id_of(const fs::path& key) {
    auto spki = testing::run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER"});
    EXPECT_EQ(spki.status, 0) << spki.err;
    return ceremony::approval_key_id(as_bytes(spki.out)).value();
  }

  // No approvals yet, `required` needed; made yesterday, so no age warning.
  static CeremonyFile pending(std::uint8_t required = 2) {
    CeremonyFile file = ceremony::test_support::full_record();
    file.approvals.clear();
    file.header.required_approvals = required;
    file.header.encryption_key_id.reset();
    file.header.created_at = core::UtcDateTime::now();
    file.header.created_at.seconds -= 86'400;
    return file;
  }

  fs::path write(const std::string& name, const CeremonyFile& file) {
    testing::write_file(path(name), file.to_bytes().value());
    return path(name);
  }

  testing::CommandResult line(const std::string& text) { return run_grelk({"-s", state().string(), "-c", text}); }

  // Answers the three questions of `ceremony approve` at a terminal.
  static void answer(PtySession& session, const std::string& identity, const std::string& role,
                     const std::string& comment) {
    session.wait_for("Approver identity (email): ");
    session.type(identity + "\r");
    session.wait_for("Approver role [Approver]: ");
    session.type(role + "\r");
    session.wait_for("Comment (optional): ");
    session.type(comment + "\r");
  }

  TempDir dir_;
};

// Each case runs one command line in a fresh process against the same state directory. Standard
// output is matched only as a suffix once log lines are removed, while standard error must match
// exactly. Without `--key`, or with `--key` and no value, `approve` prints its usage and exits 0.
// When the path is missing, the word `--key` itself is read as the ceremony file path.
TEST_F(CeremonyCommands, ArgumentsAndNotices) {
  testing::write_file(path("notes.txt"), "not a ceremony\n");
  const std::string usage =
      "\nCeremony Approval\n\nUsage: ceremony approve <file> --key <path/to/key.pem>\n\nOptions:\n"
      "  --key, -k    Path to PKCS#8 PEM signing key (required)\n\n";
  // A row of the table: the command text after `-c`, the exit status expected, the tail of
  // standard output, and all of standard error.
  const struct {
    std::string line;
    int status;
    std::string out;  // the end of standard output without log lines
    std::string err;
  } cases[] = {
      {"ceremony", 1, "", "Error: Missing argument: subcommand (plan, execute, verify, approve)\n"},
      {"ceremony Verify x", 1, "", "Error: Unknown command: ceremony Verify\n"},
      {"ceremony verify", 1, "", "Error: Missing argument: ceremony file path\n"},
      {"ceremony plan", 0, "\nLaunching ceremony planner...\nRun: grelk-tui plan\n\n", ""},
      {"ceremony approve f.cer", 0, usage, ""},
      {"ceremony approve f.cer --key", 0, usage, ""},
      {"ceremony approve --key " + path("k.pem").string(), 1, "Loading ceremony file: --key\n",
       "Error: IO error: Failed to read --key: No such file or directory (os error 2)\n"},
      {"ceremony verify " + path("notes.txt").string(), 1,
       "Ceremony File Verification\n" + std::string(40, '=') + "\n\nLoading ceremony file: " +
           path("notes.txt").string() + "\n",
       "Error: State error: Invalid state: Failed to load ceremony file: Invalid ceremony format: Not a GRELK "
       "ceremony file\n"},
  };
  // `c.line` is streamed into every failure message, so a failing row names itself.
  for (const auto& c : cases) {
    auto result = line(c.line);
    EXPECT_EQ(result.status, c.status) << c.line;
    EXPECT_TRUE(without_log_lines(result.out).ends_with(c.out)) << c.line << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.line;
  }

  // A `CA_LOCKED` file in the state directory refuses the whole `ceremony` command, even `plan`,
  // which succeeded in the table above.
  testing::write_file(state() / "CA_LOCKED", "");
  auto locked = line("ceremony plan");
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err.find("CA is LOCKED: 'ceremony' is not permitted"), std::string::npos) << locked.err;
}

// The verify and execute reports, checked on a complete file, a plain (unencrypted) file and a
// file whose two approvals share one key.
TEST_F(CeremonyCommands, VerifyAndExecuteReports) {
  // Taking `created_at` from `pending()` dates the record one day back, so it raises no age
  // warning. The second approval is set one hour (3600 s) ahead, which gives exactly one
  // future-timestamp warning.
  CeremonyFile complete = ceremony::test_support::full_record();
  complete.header.created_at = pending().header.created_at;
  complete.approvals[1].approved_at = core::UtcDateTime::now();
  complete.approvals[1].approved_at.seconds += 3600;
  const std::string complete_path = write("complete.cer", complete).string();

  auto verified = line("ceremony verify " + complete_path);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(without_log_lines(verified.out)
                  .ends_with("Loading ceremony file: " + complete_path +
                             "\nCeremony ID: 00010203-0405-0607-0809-0a0b0c0d0e0f\nCreated:     " +
                             core::display_text({complete.header.created_at.seconds, 0}) +
                             "\nType:        KeyGeneration\nApprovals:   2/2\n\nVerification Checks:\n" +
                             std::string(40, '-') +
                             "\n  [PASS] Format Version - Version 1 (expected 1)\n"
                             "  [PASS] Signer Trusted - Key ID: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
                             "  [PASS] Required Approvals - 2/2 approvals\n\nWarnings:\n"
                             "  [WARN] Approval from bob@example.com has future timestamp\n\n"
                             "Verification PASSED\n\n"))
      << verified.out;

  // `execute` on an encrypted file does not run anything here. It prints the pre-flight check and
  // says how to supply the decryption key, then exits 0.
  auto executed = line("ceremony execute " + complete_path);
  EXPECT_EQ(executed.status, 0) << executed.err;
  EXPECT_TRUE(without_log_lines(executed.out)
                  .ends_with("Type:        KeyGeneration\n\nCeremony Pre-flight Check:\n"
                             "  Format version:      1\n  Approvals:           2/2\n"
                             "  Encryption key ID:   Some(\"b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\")\n\n"
                             "This ceremony file is encrypted.\n"
                             "To execute, you need the decryption key for this ceremony.\n\n"
                             "The encryption key ID is: b0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n\n"
                             "Load the key using: ceremony execute " +
                             complete_path + " --key <path/to/key.pem>\n\nTo execute interactively with a TUI, run:\n" +
                             "  grelk-tui execute " + complete_path + "\n\n"))
      << executed.out;
  // The future-timestamp warning appears only in the `verify` report; `execute` prints no `WARN`
  // line for the same file.
  EXPECT_EQ(executed.out.find("WARN"), std::string::npos);

  // With no encryption key id, the pre-flight shows `None` and prints the notice for an
  // unencrypted file.
  complete.header.encryption_key_id.reset();
  write("plain.cer", complete);
  executed = line("ceremony execute " + path("plain.cer").string());
  EXPECT_EQ(executed.status, 0);
  EXPECT_NE(executed.out.find("  Encryption key ID:   None\n\nThis ceremony file is not encrypted.\n"
                              "For production ceremonies, encryption is recommended.\n"),
            std::string::npos)
      << executed.out;

  // Two approvals by one key are one approval.
  complete.approvals[1].key_id = complete.approvals[0].key_id;
  // Both approvals now carry the first approval's key id, so verify counts them as one: 1/2, a
  // failed check and exit status 1.
  const std::string repeated = write("repeated.cer", complete).string();
  verified = line("ceremony verify " + repeated);
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.out.find("Approvals:   1/2\n"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("  [FAIL] Required Approvals - 1/2 approvals\n"), std::string::npos);
  EXPECT_NE(verified.out.find("\nVerification FAILED\n\n"), std::string::npos);
  EXPECT_EQ(verified.err, "Error: Ceremony file verification failed\n");

  // `execute` runs the same verification first and refuses to proceed when it fails. It lists the
  // failed check on standard output and the refusal on standard error.
  executed = line("ceremony execute " + repeated);
  EXPECT_EQ(executed.status, 1);
  EXPECT_TRUE(without_log_lines(executed.out)
                  .ends_with("Ceremony file verification failed!\n  - Required Approvals: 1/2 approvals\n"))
      << executed.out;
  EXPECT_EQ(executed.err, "Error: State error: Invalid state: Cannot execute ceremony with failed verification\n");
}

// One approval at a terminal with each approver key kind: openssl verifies
// the signature over the 48-byte message with the key whose SubjectPublicKeyInfo
// digest begins with the recorded key id; the same key over a copy of the
// same file signs the same bytes (deterministic ECDSA). The file is reached
// through a symbolic link, which stays one, and keeps its mode.
TEST_F(CeremonyCommands, ApprovalsMadeAtATerminalVerifyWithOpenssl) {
  // Each kind gets its own key, subdirectory, symlinked target and plain copy, so the iterations
  // share no files.
  for (const KeyKind& kind : {kP256, kP384, kRsa2048}) {
    SCOPED_TRACE(kind.name);
    const fs::path key = openssl_key(std::string(kind.name) + ".pem", kind.genpkey);
    fs::create_directories(path(kind.name));
    const fs::path target = write(std::string(kind.name) + "/a.cer", pending());
    // Mode 0640 is set on the target so the test can later check that writing the approval kept
    // it.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path link = path(std::string(kind.name) + "-link.cer");
    fs::create_symlink(target, link);
    // The copy has a different `created_at` from the target, but the signed message covers only
    // the ceremony id and the payload digest. Both files therefore give the same message.
    const fs::path copy = write(std::string(kind.name) + "/b.cer", pending());

    std::vector<std::string> signatures;
    // The same key approves once through the symlink and once on the copy; the two signatures are
    // compared after the loop.
    for (const fs::path& file : {link, copy}) {
      PtySession session(
          {"-s", state().string(), "-c", "ceremony approve " + file.string() + " --key " + key.string()});
      // The algorithm line is printed before any question is asked, so it is awaited first.
      session.wait_for(std::string("Key algorithm: ") + kind.shown);
      session.wait_for("Approver identity (email): ");
      session.type("\r");  // an empty identity is asked again
      // An empty role takes the bracketed default, which is why `Approver` is expected on screen
      // and in the file.
      answer(session, "alice@example.com", "", "");
      session.wait_for("Approval added successfully!");
      EXPECT_EQ(session.finish(), 0);
      // The screen is terminal output, so lines end in `\r\n`, not `\n`.
      const std::string& screen = session.screen();
      EXPECT_NE(screen.find("Role:        Approver\r\nKey ID:      " + hex::encode(key_id_of(key)) +
                            "\r\nApprovals:   1/2\r\n\r\n1 more approval(s) required.\r\n"),
                std::string::npos)
          << screen;

      // The file is read back by the independent decoder, not by the program's own format code.
      const nlohmann::json read = inspect(file);
      ASSERT_EQ(read["approvals"].size(), 1u);
      const auto& approval = read["approvals"][0];
      EXPECT_EQ(approval["approver"], "alice@example.com");
      EXPECT_EQ(approval["role"], "Approver");
      // An empty comment answer is stored as CBOR null, which reads back as JSON null rather than
      // an empty string.
      EXPECT_TRUE(approval["comment"].is_null());
      EXPECT_EQ(approval["key_id"], hex::encode(key_id_of(key)));
      // The decoder's message and signature go to files because `openssl dgst` takes the signature
      // from a file. `-prverify` derives the public key from the private key file.
      testing::write_file(path("message.bin"), *hex::decode(read["message"].get<std::string>()));
      testing::write_file(path("signature.bin"), *hex::decode(approval["signature"].get<std::string>()));
      auto checked = testing::run({"openssl", "dgst", kind.digest, "-prverify", key.string(), "-signature",
                                   path("signature.bin").string(), path("message.bin").string()});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
      signatures.push_back(approval["signature"]);
    }
    // Equal signatures from two files show that signing is deterministic for every kind, RSA
    // included.
    EXPECT_EQ(signatures[0], signatures[1]);
    // The approval was written through the link to its target; the link was not replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(link));
    // Only the permission bits are compared; masking with `perms::all` drops any other bits.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write |
                                                                     fs::perms::group_read);
  }
}

// Each case is refused before anything is written. The error prefix shows which stage failed:
// loading the key, parsing the PEM, or reading the file.
TEST_F(CeremonyCommands, KeysOtherThanTheThreeApproverKindsAreRefused) {
  const fs::path file = write("c.cer", pending());
  // A snapshot of the file's bytes, compared once all cases have run.
  const Bytes before = read_bytes(file);
  const std::string refused = "Error: State error: Invalid state: Failed to load signing key: ";
  fs::path sec1 = path("sec1.pem");
  // `ecparam -genkey -noout` writes a SEC1 EC key rather than PKCS#8, though the curve is P-256,
  // an accepted kind.
  ASSERT_EQ(testing::run({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", sec1.string()})
                .status,
            0);
  // Bytes that are not valid UTF-8 fail while the file is read as text, before any PEM parsing.
  testing::write_file(path("binary.pem"), Bytes{0xff, 0xfe, 0x00});
  testing::write_file(path("text.pem"), "no key here\n");
  const struct {
    fs::path key;
    std::string err;
  } cases[] = {
      {openssl_key("ed25519.pem", {"-algorithm", "ED25519"}), refused},
      {openssl_key("rsa3072.pem", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"}), refused},
      {sec1, refused},
      {openssl_key("encrypted.pem", kP256.genpkey, {"-aes-256-cbc", "-pass", "pass:secret"}),
       refused + "Encoding error: Encrypted PKCS#8"},
      {path("text.pem"), "Error: State error: Invalid state: Failed to parse key PEM: no PEM block found"},
      {path("binary.pem"), "Error: IO error: Failed to read " + path("binary.pem").string() +
                               ": stream did not contain valid UTF-8"},
  };
  // The short option `-k` is used here, where the other tests use `--key`.
  for (const auto& c : cases) {
    auto result = line("ceremony approve " + file.string() + " -k " + c.key.string());
    EXPECT_EQ(result.status, 1) << c.key;
    EXPECT_TRUE(result.err.starts_with(c.err)) << c.key << ": " << result.err;
  }
  // No refused key may change the ceremony file.
  EXPECT_EQ(read_bytes(file), before);
}

// Ceremony files and approver keys are read only from regular files and
// only up to 64 MiB: a FIFO or a device fails at once instead of blocking or
// reading without end.
TEST_F(CeremonyCommands, OperatorFilesMustBeRegularAndOfBoundedSize) {
  // The ceremony file is valid; only the other operand in each case is irregular.
  const fs::path file = write("c.cer", pending());
  const Bytes before = read_bytes(file);
  const fs::path fifo = path("fifo");
  // The FIFO is never opened for writing, so any attempt to read it would block. The expected
  // immediate error shows it is rejected before being opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = path("big");
  testing::write_file(big, "");
  // 64 MiB is 67,108,864 bytes; one byte more is the smallest size over the limit. The expected
  // message names that limit.
  fs::resize_file(big, (std::uintmax_t{64} << 20) + 1);  // sparse: nothing is written
  // The same error is expected whether the oversized file is the ceremony file (`execute`) or the
  // key (`approve`).
  const std::string too_large = "Error: IO error: File is too large: " + big.string() + " (more than 67108864 bytes)\n";
  const struct {
    std::string line;
    std::string err;
  } cases[] = {
      {"ceremony verify " + fifo.string(), "Error: IO error: Not a regular file: " + fifo.string() + "\n"},
      {"ceremony execute " + big.string(), too_large},
      {"ceremony approve " + file.string() + " -k /dev/zero", "Error: IO error: Not a regular file: /dev/zero\n"},
      {"ceremony approve " + file.string() + " -k " + fifo.string(),
       "Error: IO error: Not a regular file: " + fifo.string() + "\n"},
      {"ceremony approve " + file.string() + " -k " + big.string(), too_large},
  };
  // Every case must fail with exit status 1 and the exact error text.
  for (const auto& c : cases) {
    auto result = line(c.line);
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(result.err, c.err) << c.line;
  }
  // Rejected key files must leave the ceremony file untouched.
  EXPECT_EQ(read_bytes(file), before);
}

// A file that already has enough approvals is reported complete and left byte for byte the same. A
// key that has already approved is refused.
TEST_F(CeremonyCommands, CompleteFilesAndSecondApprovalsByOneKeyAreLeftAlone) {
  // With `required` 0 and with 2, the full record's approvals already meet the requirement.
  for (std::uint8_t required : {0, 2}) {
    CeremonyFile complete = ceremony::test_support::full_record();
    complete.header.required_approvals = required;
    const fs::path file = write("complete.cer", complete);
    const Bytes before = read_bytes(file);
    // The key path does not exist, yet the exit status is 0: completeness is checked before the
    // key is read.
    auto result = line("ceremony approve " + file.string() + " --key " + path("missing.pem").string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(without_log_lines(result.out).ends_with("\nThis ceremony already has all required approvals.\n"));
    EXPECT_EQ(read_bytes(file), before);
  }

  const fs::path key = openssl_key("p256.pem", kP256.genpkey);
  // Three approvals are needed and one is present, so the file is not complete.
  CeremonyFile file = pending(3);
  // That one approval is copied from the full record, and its key id is replaced with this key's
  // id. The refusal therefore rests on the key id alone; the stored signature is not this key's.
  file.approvals.push_back(ceremony::test_support::full_record().approvals[0]);
  file.approvals[0].key_id = key_id_of(key);
  const fs::path approved = write("approved.cer", file);
  const Bytes before = read_bytes(approved);
  auto result = line("ceremony approve " + approved.string() + " --key " + key.string());
  EXPECT_EQ(result.status, 1);
  // The refusal names the key id in hex, as derived from the key's SubjectPublicKeyInfo.
  EXPECT_EQ(result.err, "Error: State error: Invalid state: This key has already approved the ceremony (Key ID: " +
                            hex::encode(key_id_of(key)) + ")\n");
  EXPECT_EQ(read_bytes(approved), before);
}

// Both approvers read the file and answer before either writes: each must
// find the other's approval kept. A file whose payload changed meanwhile
// gets no approval signed over the old payload.
TEST_F(CeremonyCommands, ApproversAtTheSameMomentBothKeepTheirApproval) {
  // Three approvals are required, so neither approval completes the file and both sessions go
  // through to writing.
  const fs::path file = write("c.cer", pending(3));
  const fs::path alice = openssl_key("alice.pem", kP256.genpkey);
  const fs::path bob = openssl_key("bob.pem", kP384.genpkey);
  // Separate state directories keep the two shells apart, as two operators would be.
  PtySession first({"-s", state().string(), "-c", "ceremony approve " + file.string() + " --key " + alice.string()});
  // Two operators, each with a shell of their own.
  PtySession second({"-s", (dir_ / "state2").string(), "-c",
                     "ceremony approve " + file.string() + " --key " + bob.string()});
  // Both sessions are driven to the comment prompt before either answers it, so both have loaded
  // the file before either writes.
  for (PtySession* session : {&first, &second}) {
    session->wait_for("Approver identity (email): ");
    session->type(session == &first ? "alice@example.com\r" : "bob@example.com\r");
    session->wait_for("Approver role [Approver]: ");
    session->type("Custodian\r");
    session->wait_for("Comment (optional): ");
  }
  // The first write finishes before the second answer is typed, so the second approver must merge
  // into a file that has changed since it was read.
  first.type("first\r");
  EXPECT_EQ(first.finish(), 0) << first.screen();
  second.type("second\r");
  EXPECT_EQ(second.finish(), 0) << second.screen();
  // The second approver reports 2/3, which counts the first approval it found on writing.
  EXPECT_NE(second.screen().find("Approvals:   2/3\r\n"), std::string::npos) << second.screen();
  const nlohmann::json read = inspect(file);
  ASSERT_EQ(read["approvals"].size(), 2u);
  // Approvals are kept in write order: the first writer's approval, then the second's.
  EXPECT_EQ(read["approvals"][0]["comment"], "first");
  EXPECT_EQ(read["approvals"][1]["comment"], "second");

  // A third approver, with an RSA key, stops at the last prompt while the file is replaced
  // underneath it.
  PtySession late({"-s", state().string(), "-c", "ceremony approve " + file.string() + " --key " +
                                                 openssl_key("carol.pem", kRsa2048.genpkey).string()});
  late.wait_for("Approver identity (email): ");
  late.type("carol@example.com\r");
  late.wait_for("Approver role [Approver]: ");
  late.type("\r");
  late.wait_for("Comment (optional): ");
  CeremonyFile changed = pending(3);
  // One extra payload byte changes the payload digest, and with it the message that any approval
  // signs.
  changed.encrypted_payload.push_back(0x42);
  write("c.cer", changed);
  // The snapshot is taken after the change, so it records the new file that the late approval must
  // not touch.
  const Bytes before = read_bytes(file);
  late.type("\r");
  // The late approver sees a payload other than the one it read. It exits 1 and adds nothing.
  EXPECT_EQ(late.finish(), 1);
  EXPECT_NE(late.screen().find("the approval was not added"), std::string::npos) << late.screen();
  EXPECT_EQ(read_bytes(file), before);
}

// The file sits on a full file system (a small tmpfs in a private mount
// namespace): the approval fails with the system's error, the file keeps
// every byte and no temporary file is left beside it.
TEST_F(CeremonyCommands, FullDiskLeavesTheFileWhole) {
  // Mount namespaces may be unavailable in this environment; the test is skipped then rather than
  // failed.
  if (testing::run({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "no mount namespaces";
  const fs::path original = write("c.cer", pending());
  const fs::path key = openssl_key("p256.pem", kP256.genpkey);
  const fs::path disk = path("disk");
  fs::create_directories(disk);
  // The directory is quoted once and reused, because the script names it several times.
  const std::string d = shell_quote(disk.string());
  // The script mounts a 16 KiB tmpfs, or exits 97 if it cannot, and copies the file in. It then
  // fills the disk with up to 64 KiB of zeros; `dd` stops at the first write that does not fit. It
  // then runs the command, compares the file with the original, lists what is left, and exits with
  // the command's status.
  const std::string script = "mount -t tmpfs -o size=16k tmpfs " + d + " || exit 97; cp " +
                             shell_quote(original.string()) + " " + d + "/c.cer; dd if=/dev/zero of=" + d +
                             "/fill bs=1k count=64 2>/dev/null; \"$@\"; status=$?; cmp " + d + "/c.cer " +
                             shell_quote(original.string()) + " && echo FILE-KEPT; echo LEFT: $(ls -A " + d +
                             "); exit $status";
  // The second argument is a wrapper prefix run before the command. `sh` after the script becomes
  // `$0`, so the command's own words arrive as `"$@"`.
  PtySession session({"-s", state().string(), "-c",
                      "ceremony approve " + (disk / "c.cer").string() + " --key " + key.string()},
                     {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh"});
  answer(session, "alice@example.com", "", "");
  const int status = session.finish();
  // A status of 97 comes from the mount step of the script, not from the command.
  if (status == 97) GTEST_SKIP() << "tmpfs cannot be mounted";
  EXPECT_EQ(status, 1);
  EXPECT_NE(session.screen().find("Error: IO error: Failed to write " + (disk / "c.cer").string() +
                                   ": No space left on device (os error 28)"),
            std::string::npos)
      << session.screen();
  // `FILE-KEPT` is printed only if `cmp` found the file on the full disk still equal to the
  // original.
  EXPECT_NE(session.screen().find("FILE-KEPT"), std::string::npos) << session.screen();
  // `ls -A` lists every entry, so finding exactly `c.cer fill` shows that no temporary file was
  // left beside the ceremony file.
  EXPECT_NE(session.screen().find("LEFT: c.cer fill\r\n"), std::string::npos) << session.screen();
}

}  // namespace
}  // namespace grelk::e2e
