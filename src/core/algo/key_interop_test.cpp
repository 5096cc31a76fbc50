// test-labels: interop
// Our keys and signatures against the openssl command: it verifies what we
// sign, reads what we export, and writes keys that we import.

#include <gtest/gtest.h>

#include <map>

#include "core/algo/key_pair.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::CommandResult;
using grelk::testing::read_bytes;
using grelk::testing::read_file;
using grelk::testing::run_openssl;
using grelk::testing::TempDir;
using grelk::testing::write_file;

std::string text_of(const SecretString& secret) { return std::string(secret.begin(), secret.end()); }

#define EXPECT_RUNS(result)                      \
  do {                                           \
    CommandResult r_ = (result);                 \
    EXPECT_EQ(r_.status, 0) << r_.err << r_.out; \
  } while (0)

// `openssl genpkey` arguments of the key that a kind holds.
std::vector<std::string> genpkey_args(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::Ed25519:
      return {"-algorithm", "ED25519"};
    case AlgorithmId::EcdsaP256:
      return {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};
    case AlgorithmId::EcdsaP384:
      return {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"};
    case AlgorithmId::Rsa2048:
      return {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
    case AlgorithmId::Rsa3072:
    case AlgorithmId::Rsa3072Pss:
      return {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"};
    default:
      return {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"};
  }
}

// One `openssl genpkey` key (PEM) per key size for the whole program; the
// PSS kinds use the key of their size.
const std::string& openssl_key(AlgorithmId id) {
  static auto* keys = new std::map<std::vector<std::string>, std::string>();
  std::vector<std::string> args = genpkey_args(id);
  auto found = keys->find(args);
  if (found != keys->end()) return found->second;
  std::vector<std::string> argv = {"genpkey"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult generated = run_openssl(argv);
  EXPECT_EQ(generated.status, 0) << generated.err;
  return keys->emplace(args, generated.out).first->second;
}

// The arguments that make `openssl dgst` verify a kind's signature.
std::vector<std::string> dgst_scheme(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::EcdsaP384:
    case AlgorithmId::Rsa3072:
      return {"-sha384"};
    case AlgorithmId::Rsa3072Pss:
    case AlgorithmId::Rsa4096Pss:
      return {"-sha256", "-sigopt",           "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32",
              "-sigopt", "rsa_mgf1_md:sha256"};
    default:
      return {"-sha256"};
  }
}

// Verifies `signature` over `message` with openssl and the public key PEM.
CommandResult openssl_verify(const TempDir& dir, AlgorithmId id, const std::string& public_pem, ByteView message,
                             ByteView signature) {
  write_file(dir / "pub.pem", public_pem);
  write_file(dir / "msg", message);
  write_file(dir / "sig", signature);
  const std::string pub = (dir / "pub.pem").string();
  if (id == AlgorithmId::Ed25519) {
    return run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", (dir / "msg").string(),
                        "-sigfile", (dir / "sig").string()});
  }
  std::vector<std::string> argv = {"dgst"};
  for (auto& a : dgst_scheme(id)) argv.push_back(a);
  for (auto a :
       {std::string("-verify"), pub, std::string("-signature"), (dir / "sig").string(), (dir / "msg").string()}) {
    argv.push_back(a);
  }
  return run_openssl(argv);
}

void check_against_openssl(const KeyPair& key, const TempDir& dir) {
  const AlgorithmId id = key.algorithm_id();
  const std::string public_pem = *key.public_key_pem();
  const Bytes message = {'c', 'e', 'r', 't', 0, 0xff};
  const Bytes signature = *key.sign(message);

  write_file(dir / "spki.pem", public_pem);
  EXPECT_RUNS(run_openssl({"pkey", "-pubin", "-in", (dir / "spki.pem").string(), "-noout"}));
  // The PEM and the DER export are the same key.
  CommandResult der = run_openssl(
      {"pkey", "-pubin", "-in", (dir / "spki.pem").string(), "-outform", "DER", "-out", (dir / "spki.der").string()});
  EXPECT_EQ(der.status, 0) << der.err;
  EXPECT_EQ(read_bytes(dir / "spki.der"), *key.public_key_der());

  EXPECT_RUNS(openssl_verify(dir, id, public_pem, message, signature));
  Bytes tampered = message;
  tampered[0] ^= 1;
  EXPECT_NE(openssl_verify(dir, id, public_pem, tampered, signature).status, 0);
}

TEST(KeyInterop, OpensslVerifiesOurSignaturesAndReadsOurPublicKeys) {
  TempDir dir;
  for (AlgorithmId id : kAllAlgorithms) {
    SCOPED_TRACE(display_name(id));
    // Keys that openssl wrote, imported to the kind (RSA-3072 as RSA-3072 and
    // as RSA-3072-PSS alike).
    auto imported = KeyPair::from_pem(openssl_key(id), id);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->algorithm_id(), id);
    check_against_openssl(*imported, dir);

    // Its public key is the one openssl derives from its private key.
    write_file(dir / "key.pem", openssl_key(id));
    CommandResult spki = run_openssl({"pkey", "-in", (dir / "key.pem").string(), "-pubout", "-outform", "DER", "-out",
                                      (dir / "openssl-spki.der").string()});
    EXPECT_EQ(spki.status, 0) << spki.err;
    EXPECT_EQ(read_bytes(dir / "openssl-spki.der"), *imported->public_key_der());
  }
  for (AlgorithmId id : {AlgorithmId::Ed25519, AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384, AlgorithmId::Rsa2048}) {
    SCOPED_TRACE(std::string("generated ") + std::string(display_name(id)));
    check_against_openssl(*KeyPair::generate(id), dir);
  }
}

TEST(KeyInterop, OurRsaAndEcdsaPkcs8IsWhatOpensslWrites) {
  TempDir dir;
  std::vector<KeyPair> keys;
  for (AlgorithmId id : {AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384, AlgorithmId::Rsa2048}) {
    keys.push_back(std::move(KeyPair::generate(id)).value());
  }
  for (AlgorithmId id : {AlgorithmId::Rsa3072, AlgorithmId::Rsa3072Pss, AlgorithmId::Rsa4096Pss}) {
    keys.push_back(std::move(KeyPair::from_pem(openssl_key(id), id)).value());
  }
  for (const KeyPair& key : keys) {
    SCOPED_TRACE(display_name(key.algorithm_id()));
    write_file(dir / "key.pem", text_of(*key.private_key_pem()));
    CommandResult topk8 = run_openssl({"pkcs8", "-topk8", "-nocrypt", "-in", (dir / "key.pem").string(), "-outform",
                                       "DER", "-out", (dir / "topk8.der").string()});
    ASSERT_EQ(topk8.status, 0) << topk8.err;
    SecretBytes ours = *key.private_key_der();
    EXPECT_EQ(read_bytes(dir / "topk8.der"), Bytes(ours.data(), ours.data() + ours.size()));
    // And openssl finds the key pair consistent.
    EXPECT_RUNS(run_openssl({"pkey", "-in", (dir / "key.pem").string(), "-check", "-noout"}));
  }
}

TEST(KeyInterop, OpensslSignaturesVerifyWithOursAndPssSaltIsFixed) {
  TempDir dir;
  const Bytes message = {'t', 'b', 's'};
  write_file(dir / "msg", message);
  struct Case {
    AlgorithmId id;
    std::vector<std::string> options;
    bool valid;
  } cases[] = {
      {AlgorithmId::EcdsaP256, {}, true},
      {AlgorithmId::EcdsaP384, {}, true},
      {AlgorithmId::Rsa3072, {}, true},
      {AlgorithmId::Rsa4096, {}, true},
      {AlgorithmId::Rsa3072Pss, {}, true},
      // A PSS signature with any other salt length is not ours to accept.
      {AlgorithmId::Rsa3072Pss,
       {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20", "-sigopt", "rsa_mgf1_md:sha256"},
       false},
      {AlgorithmId::Rsa4096Pss,
       {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:64", "-sigopt", "rsa_mgf1_md:sha256"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display_name(c.id));
    write_file(dir / "key.pem", openssl_key(c.id));
    std::vector<std::string> argv = {"dgst"};
    for (auto& a : c.options.empty() ? dgst_scheme(c.id) : std::vector<std::string>{"-sha256"}) argv.push_back(a);
    for (auto& a : c.options) argv.push_back(a);
    for (auto a : {std::string("-sign"), (dir / "key.pem").string(), std::string("-out"), (dir / "sig").string(),
                   (dir / "msg").string()}) {
      argv.push_back(a);
    }
    CommandResult signed_by_openssl = run_openssl(argv);
    ASSERT_EQ(signed_by_openssl.status, 0) << signed_by_openssl.err;
    KeyPair key = std::move(KeyPair::from_pem(openssl_key(c.id), c.id)).value();
    auto valid = key.verify(message, read_bytes(dir / "sig"));
    ASSERT_TRUE(valid) << valid.error().message();
    EXPECT_EQ(*valid, c.valid);
  }
  write_file(dir / "key.pem", openssl_key(AlgorithmId::Ed25519));
  ASSERT_EQ(run_openssl({"pkeyutl", "-sign", "-inkey", (dir / "key.pem").string(), "-rawin", "-in",
                         (dir / "msg").string(), "-out", (dir / "sig").string()})
                .status,
            0);
  KeyPair ed = std::move(KeyPair::from_pem(openssl_key(AlgorithmId::Ed25519), AlgorithmId::Ed25519)).value();
  EXPECT_TRUE(*ed.verify(message, read_bytes(dir / "sig")));
  // Ed25519 is deterministic: openssl's signature is ours.
  EXPECT_EQ(*ed.sign(message), read_bytes(dir / "sig"));
}

TEST(KeyInterop, EncryptedKeysAreRefusedWithTheirMessages) {
  TempDir dir;
  for (AlgorithmId id : {AlgorithmId::Ed25519, AlgorithmId::EcdsaP384, AlgorithmId::Rsa2048}) {
    SCOPED_TRACE(display_name(id));
    write_file(dir / "key.pem", openssl_key(id));
    const std::vector<std::string> encrypt = {"pkcs8",    "-topk8",      "-v2", "aes256",
                                              "-passout", "pass:secret", "-in", (dir / "key.pem").string()};
    CommandResult pem = run_openssl(encrypt);
    ASSERT_EQ(pem.status, 0) << pem.err;
    ASSERT_NE(pem.out.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    auto from_pem = KeyPair::from_pem(pem.out, id);
    ASSERT_FALSE(from_pem);
    EXPECT_EQ(from_pem.error().kind(), Error::Kind::Encoding);
    EXPECT_EQ(from_pem.error().message(),
              "Encoding error: Encrypted PKCS#8 detected. Use from_encrypted_pem() with a password, or decrypt "
              "first (e.g., openssl pkey -in key.pem -out decrypted.pem)");

    std::vector<std::string> to_der = encrypt;
    for (auto a : {"-outform", "DER", "-out"}) to_der.push_back(a);
    to_der.push_back((dir / "key.der").string());
    ASSERT_EQ(run_openssl(to_der).status, 0);
    auto from_der = KeyPair::from_pkcs8_der(read_bytes(dir / "key.der"), id);
    ASSERT_FALSE(from_der);
    EXPECT_EQ(from_der.error().kind(), Error::Kind::Encoding);
    EXPECT_EQ(from_der.error().message(),
              "Encoding error: Encrypted PKCS#8 (EncryptedPrivateKeyInfo per RFC 5958 \u00a73) is not supported. "
              "Please decrypt the key first (e.g., openssl pkey -in key.pem -out decrypted.pem)");
  }
}

}  // namespace
}  // namespace grelk::core
