// test-labels: unit interop
// PKCS#12 files we write, opened by tools nobody here wrote: openssl,
// certtool (GnuTLS) and python3-cryptography.
#include "core/cert/pkcs12.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <regex>

#include "core/cert/builder.h"
#include "testing/keys.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using ::testing::HasSubstr;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::test_key;
using grelk::testing::write_file;

// Used for every file unless a test passes another. The wrong-password check uses a copy differing
// only in the case of its last letter.
constexpr const char* kPassword = "correct horse";

// Uses the test key of `kind`. Without an issuer the certificate is a self-signed CA. With one,
// the issuer's subject becomes the issuer name and the certificate is signed with the test key of
// `issuer_kind`, which must be the kind the issuer was made with.
Certificate make_certificate(const std::string& common_name, AlgorithmId kind, const Certificate* issuer,
                             AlgorithmId issuer_kind) {
  auto builder = CertificateBuilder::create(NameBuilder(common_name).organization("Grelk Test").build(),
                                            test_key(kind).public_key_der().value(), kind);
  builder.basic_constraints(issuer == nullptr, std::nullopt);
  if (issuer) builder.issuer_name(issuer->subject().value());
  auto certificate = std::move(builder).build_and_sign(test_key(issuer ? issuer_kind : kind).algorithm());
  EXPECT_TRUE(certificate) << certificate.error().message();
  return std::move(certificate).value();
}

// "subject=..." lines of the certificates in the file, in file order.
std::vector<std::string> subjects_in(const std::string& openssl_out) {
  std::vector<std::string> subjects;
  // Captures the text after "subject=" up to the end of the line, as openssl prints it.
  std::regex line("subject=([^\n]*)");
  for (auto it = std::sregex_iterator(openssl_out.begin(), openssl_out.end(), line); it != std::sregex_iterator();
       ++it) {
    subjects.push_back((*it)[1]);
  }
  return subjects;
}

class Pkcs12Test : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: dir_, then root_, then leaf_, which is issued by
  // root_; both use P-256.
  Pkcs12Test()
      : root_(make_certificate("Test Root", AlgorithmId::EcdsaP256, nullptr, AlgorithmId::EcdsaP256)),
        leaf_(make_certificate("host.example", AlgorithmId::EcdsaP256, &root_, AlgorithmId::EcdsaP256)) {}

  // Encodes the test key of `kind` with the given leaf and chain, writes it to dir_/name and
  // returns the path. A failed encode is flagged and an empty file written, so the tool run on it
  // fails as well.
  std::filesystem::path write(const std::string& name, AlgorithmId kind, const Certificate& leaf,
                              std::span<const Certificate> chain, std::optional<std::string_view> friendly_name,
                              std::string_view password = kPassword) {
    auto key = test_key(kind).private_key_der();
    auto pfx = encode_pkcs12(key->view(), leaf, chain, friendly_name, password);
    EXPECT_TRUE(pfx) << pfx.error().message();
    write_file(dir_ / name, ByteView(pfx.value_or(Bytes())));
    return dir_ / name;
  }

  // The protection settings come out on stderr and the certificates with their bag attributes on
  // stdout, so tests read both streams.
  testing::CommandResult openssl_info(const std::filesystem::path& file, const std::string& password = kPassword) {
    return run({"openssl", "pkcs12", "-info", "-nokeys", "-in", file.string(), "-passin", "pass:" + password});
  }

  TempDir dir_;
  Certificate root_;
  Certificate leaf_;
};

TEST_F(Pkcs12Test, OpensslReportsTheProtectionSettingsAndRefusesAWrongPassword) {
  auto file = write("leaf.pfx", AlgorithmId::EcdsaP256, leaf_, {&root_, 1}, "host.example");
  auto info = openssl_info(file);
  ASSERT_EQ(info.status, 0) << info.err;
  // Each of the three protection layers is checked: the MAC, the certificate safe's encryption and
  // the shrouded key bag's encryption.
  EXPECT_THAT(info.err, HasSubstr("MAC: sha256, Iteration 10000\nMAC length: 32, salt length: 32"));
  EXPECT_THAT(info.err, HasSubstr("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, "
                                  "PRF hmacWithSHA256"));
  EXPECT_THAT(info.err, HasSubstr("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, "
                                  "PRF hmacWithSHA256"));
  // The key's certificate, then the CA; the name and key id on the first.
  EXPECT_EQ(subjects_in(info.out), (std::vector<std::string>{"O = Grelk Test, CN = host.example",
                                                             "O = Grelk Test, CN = Test Root"}));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(leaf_.der().data(), leaf_.der().size(), digest);
  std::string key_id;
  // Builds the key id as openssl prints it, each byte as a space and two uppercase hex digits; for
  // example, bytes 0x0A 0xFF give " 0A FF".
  for (unsigned char byte : digest) {
    // Room for the space, two digits and the terminator.
    char two[4];
    std::snprintf(two, sizeof two, " %02X", byte);
    key_id += two;
  }
  // The attribute block must sit directly above the leaf's subject line, which ties both the name
  // and the key id to the leaf, not to the CA.
  EXPECT_THAT(info.out, HasSubstr("Bag Attributes\n    friendlyName: host.example\n    localKeyID:" + key_id +
                                  " \nsubject=O = Grelk Test, CN = host.example\n"));

  auto wrong = openssl_info(file, "correct horsE");
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.err, HasSubstr("Mac verify error: invalid password?"));
}

// The PBKDF2 salts of both safes and the MAC salt are 32 bytes, as
// `openssl asn1parse` sees them, drilling into the authenticated safe and the
// key's safe.
TEST_F(Pkcs12Test, EverySaltIs32Bytes) {
  auto file = write("leaf.pfx", AlgorithmId::EcdsaP256, leaf_, {&root_, 1}, "host.example");
  // Each offset in drill becomes one more -strparse, so the parse descends one nesting level per
  // offset.
  auto parse = [&](const std::vector<std::string>& drill) {
    std::vector<std::string> argv = {"openssl", "asn1parse", "-inform", "DER", "-in", file.string()};
    for (const auto& offset : drill) argv.insert(argv.end(), {"-strparse", offset});
    auto result = run(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  // The offset of the first OCTET STRING after the last `after` (a line's text).
  auto octet_string_after = [](const std::string& out, const std::string& after) {
    std::smatch match;
    // Starts at the last line containing `after`, then takes the offset column of the first OCTET
    // STRING line below it.
    std::string rest = out.substr(out.rfind(after));
    EXPECT_TRUE(std::regex_search(rest, match, std::regex(R"(\n\s*(\d+):d=\d+\s+hl=\d+ l=\s*\d+ prim: OCTET STRING)")));
    return match[1].str();
  };
  // The lengths of the OCTET STRINGs that directly follow a PBKDF2 OID.
  auto pbkdf2_salt_lengths = [](const std::string& out) {
    std::vector<int> lengths;
    // Matches the PBKDF2 OID line, its parameters SEQUENCE line, and a next line that is an OCTET
    // STRING, capturing that line's length.
    std::regex salt(R"(:PBKDF2\s*\n[^\n]*SEQUENCE\s*\n[^\n]*l=\s*(\d+) prim: OCTET STRING)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), salt); it != std::sregex_iterator(); ++it) {
      lengths.push_back(std::stoi((*it)[1]));
    }
    return lengths;
  };

  const std::string outer = parse({});
  // The MAC salt: the OCTET STRING after the MAC's digest value.
  EXPECT_TRUE(std::regex_search(outer, std::regex(R"(:sha256\s*\n[^\n]*NULL\s*\n[^\n]*l=\s*32 prim: OCTET STRING)"
                                                  R"([^\n]*\n[^\n]*l=\s*32 prim: OCTET STRING)")))
      << outer;
  // The authenticated safe is the content of the outer pkcs7-data.
  const std::string auth_safe_offset = octet_string_after(outer, ":pkcs7-data");
  const std::string auth_safe = parse({auth_safe_offset});
  // At this level only the encrypted certificate safe shows a PBKDF2 salt. The key safe's bag is
  // still wrapped as plain data.
  EXPECT_EQ(pbkdf2_salt_lengths(auth_safe), std::vector<int>{32}) << auth_safe;
  // The second offset is the last pkcs7-data inside the authenticated safe, that is, the key safe,
  // which holds the shrouded key bag.
  const std::string key_safe = parse({auth_safe_offset, octet_string_after(auth_safe, ":pkcs7-data")});
  EXPECT_THAT(key_safe, HasSubstr(":pkcs8ShroudedKeyBag"));
  EXPECT_EQ(pbkdf2_salt_lengths(key_safe), std::vector<int>{32}) << key_safe;
}

TEST_F(Pkcs12Test, PythonAndCerttoolReadTheEntry) {
  auto file = write("leaf.pfx", AlgorithmId::EcdsaP256, leaf_, {&root_, 1}, "host.example");
  write_file(dir_ / "leaf.der", ByteView(leaf_.der()));
  write_file(dir_ / "root.der", ByteView(root_.der()));
  // The script loads the file with the password and asserts that the certificate, the key's public
  // half and the chain match the DER files written beside it. It then prints the friendly name; a
  // failed assert gives a nonzero status.
  auto python = run({"/usr/bin/python3", "-c",
                     "import sys\n"
                     "from cryptography import x509\n"
                     "from cryptography.hazmat.primitives import serialization as s\n"
                     "from cryptography.hazmat.primitives.serialization import pkcs12\n"
                     "p = pkcs12.load_pkcs12(open(sys.argv[1], 'rb').read(), sys.argv[2].encode())\n"
                     "leaf = x509.load_der_x509_certificate(open(sys.argv[3], 'rb').read())\n"
                     "root = x509.load_der_x509_certificate(open(sys.argv[4], 'rb').read())\n"
                     "pub = lambda k: k.public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)\n"
                     "assert p.cert.certificate == leaf, 'certificate'\n"
                     "assert pub(p.key.public_key()) == pub(leaf.public_key()), 'key'\n"
                     "assert [c.certificate for c in p.additional_certs] == [root], 'chain'\n"
                     "print(p.cert.friendly_name.decode())\n",
                     file.string(), kPassword, (dir_ / "leaf.der").string(), (dir_ / "root.der").string()});
  EXPECT_EQ(python.status, 0) << python.err;
  EXPECT_EQ(python.out, "host.example\n");

  // certtool reads the file on its own and must report the friendly name and the AES-256 PBES2
  // cipher.
  auto certtool = run({"certtool", "--p12-info", "--inder", "--infile", file.string(), "--password", kPassword});
  EXPECT_EQ(certtool.status, 0) << certtool.out << certtool.err;
  EXPECT_THAT(certtool.out, HasSubstr("Friendly name: host.example"));
  EXPECT_THAT(certtool.out, HasSubstr("PBES2-AES256-CBC"));
}

// Every kind of key the shell issues comes back out of the file as the
// certificate's own key; the Ed25519 key goes in as PKCS#8 version 2.
TEST_F(Pkcs12Test, EveryIssuedKeyKindOpensWithOpenssl) {
  // The leaf for each kind is signed by the P-256 root, and every iteration reuses the same file
  // names.
  for (AlgorithmId kind : {AlgorithmId::Ed25519, AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384,
                           AlgorithmId::Rsa2048, AlgorithmId::Rsa3072Pss}) {
    SCOPED_TRACE(std::string(display_name(kind)));
    const Certificate leaf = make_certificate("leaf", kind, &root_, AlgorithmId::EcdsaP256);
    auto file = write("kind.pfx", kind, leaf, {&root_, 1}, std::nullopt);
    auto opened = run({"openssl", "pkcs12", "-in", file.string(), "-passin", std::string("pass:") + kPassword,
                       "-nodes", "-nocerts", "-out", (dir_ / "kind.key").string()});
    ASSERT_EQ(opened.status, 0) << opened.err;
    write_file(dir_ / "kind.der", ByteView(leaf.der()));
    // The public key derived from the extracted private key must equal the certificate's public
    // key, which shows the key bag holds the certificate's key.
    auto from_key = run({"openssl", "pkey", "-in", (dir_ / "kind.key").string(), "-pubout"});
    auto from_certificate =
        run({"openssl", "x509", "-inform", "DER", "-in", (dir_ / "kind.der").string(), "-noout", "-pubkey"});
    EXPECT_EQ(from_key.status, 0) << from_key.err;
    EXPECT_EQ(from_key.out, from_certificate.out);
  }
}

TEST_F(Pkcs12Test, ChainOfAnyLengthAndDefaultName) {
  const Certificate intermediate =
      make_certificate("Test Intermediate", AlgorithmId::EcdsaP256, &root_, AlgorithmId::EcdsaP256);
  const Certificate leaf = make_certificate("host.example", AlgorithmId::EcdsaP256, &intermediate,
                                            AlgorithmId::EcdsaP256);
  const std::vector<Certificate> chain = {intermediate, root_};

  // With an empty chain the file holds only the leaf, and with no name given the default name is
  // used.
  auto alone = openssl_info(write("alone.pfx", AlgorithmId::EcdsaP256, leaf, {}, std::nullopt));
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(subjects_in(alone.out), std::vector<std::string>{"O = Grelk Test, CN = host.example"});
  EXPECT_THAT(alone.out, HasSubstr("friendlyName: certificate\n"));

  auto full = openssl_info(write("full.pfx", AlgorithmId::EcdsaP256, leaf, chain, "Ops - GRELK Admin"));
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(subjects_in(full.out),
            (std::vector<std::string>{"O = Grelk Test, CN = host.example", "O = Grelk Test, CN = Test Intermediate",
                                      "O = Grelk Test, CN = Test Root"}));
  EXPECT_THAT(full.out, HasSubstr("friendlyName: Ops - GRELK Admin\n"));

  // Fresh salts and IVs: the same inputs never give the same bytes.
  auto key = test_key(AlgorithmId::EcdsaP256).private_key_der();
  // Two encodings of identical inputs must differ.
  EXPECT_NE(encode_pkcs12(key->view(), leaf, chain, std::nullopt, kPassword).value(),
            encode_pkcs12(key->view(), leaf, chain, std::nullopt, kPassword).value());
}

TEST_F(Pkcs12Test, EmptyAndNonAsciiPasswordsOpen) {
  // The empty password works only because encode_pkcs12 hands OpenSSL a terminated copy rather
  // than a null pointer. The second password is non-ASCII UTF-8.
  for (std::string password : {"", "pässwörd"}) {
    auto info = openssl_info(write("pw.pfx", AlgorithmId::EcdsaP256, leaf_, {}, std::nullopt, password), password);
    EXPECT_EQ(info.status, 0) << password << ": " << info.err;
  }
}

TEST(Pkcs12Key, ThatIsNotPrivateKeyInfoIsRefused) {
  // Any certificate serves here, since the key is not checked against it.
  const Certificate root = make_certificate("Test Root", AlgorithmId::EcdsaP256, nullptr, AlgorithmId::EcdsaP256);
  struct Case {
    const char* name;
    Bytes key;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Encoding error: PKCS#8: "},
      {"not a sequence", {0x04, 0x01, 0x00}, "Encoding error: PKCS#8: unexpected tag at DER byte 0"},
      {"trailing byte", {0x30, 0x03, 0x02, 0x01, 0x00, 0x00}, "Encoding error: PKCS#8: "},
      {"version 0 with nothing else", {0x30, 0x03, 0x02, 0x01, 0x00}, "Encoding error: PKCS#8: "},
  };
  // Only the message prefix is fixed, because most refusals end in the DER reader's or OpenSSL's
  // own text. The "not a sequence" case is matched through its offset.
  for (const Case& c : cases) {
    auto pfx = encode_pkcs12(c.key, root, {}, std::nullopt, kPassword);
    ASSERT_FALSE(pfx) << c.name;
    EXPECT_EQ(pfx.error().kind(), Error::Kind::Encoding) << c.name;
    EXPECT_THAT(pfx.error().message(), ::testing::StartsWith(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace grelk::core
