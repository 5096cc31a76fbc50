// test-labels: interop
// Requests made by the openssl command line for every accepted scheme, and
// requests taken apart and put back together to reach each refusal.

#include "core/cert/csr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/der/reader.h"
#include "core/der/writer.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::read_bytes;
using grelk::testing::run_openssl;
using grelk::testing::TempDir;
using grelk::testing::to_hex;

// The three parts of a CertificationRequest, as written.
struct RequestParts {
  // The whole DER of certificationRequestInfo, kept byte for byte, because the signature covers
  // exactly these bytes.
  Bytes info;
  // The whole signatureAlgorithm TLV, which tests swap for hand-made identifiers.
  Bytes algorithm;
  // The leading count byte of the signature BIT STRING; tests set it to a nonzero value to reach
  // the unused-bits refusal.
  std::uint8_t unused_bits = 0;
  Bytes signature;

  // Rebuilds the outer SEQUENCE from the parts. When info and signature are left unchanged, the
  // request still carries a valid self-signature, whatever else is replaced.
  Bytes assemble() const { return der::sequence({info, algorithm, der::bit_string(signature, unused_bits)}); }
};

// Takes a request apart into its three top-level elements, in the order RFC 2986 gives them.
RequestParts split(ByteView request) {
  auto outer = der::parse_single(request);
  EXPECT_TRUE(outer);
  der::Reader reader = der::Reader::inside(*outer);
  RequestParts parts;
  auto info = reader.next();
  auto algorithm = reader.next();
  auto bits = reader.next();
  EXPECT_TRUE(info && algorithm && bits);
  parts.info.assign(info->whole.begin(), info->whole.end());
  parts.algorithm.assign(algorithm->whole.begin(), algorithm->whole.end());
  // The first content byte of a BIT STRING is its unused-bits count; the bytes after it are the
  // signature.
  parts.unused_bits = bits->content[0];
  parts.signature.assign(bits->content.begin() + 1, bits->content.end());
  return parts;
}

// A certificationRequestInfo with CN=x and the given SubjectPublicKeyInfo.
Bytes request_info(ByteView spki) {
  Bytes cn = der::sequence({der::oid_literal("2.5.4.3"), der::tlv(der::tag::kPrintableString, as_bytes("x"))});
  Bytes name = der::sequence({der::constructed(der::tag::kSet, {cn})});
  // Version 0, a one-RDN Name, the key, and an empty [0] attributes field, which a
  // CertificationRequestInfo must carry even when it is empty.
  return der::sequence({der::integer(0), name, spki, der::tlv(der::tag::context(0, true), {})});
}

Bytes rsa_spki(ByteView rsa_public_key) {
  return der::sequence({der::sequence({der::oid_literal("1.2.840.113549.1.1.1"), der::null()}),
                        der::bit_string(rsa_public_key)});
}

// An RSAPublicKey of exactly `size` bytes (e = 65537); the modulus is any odd
// number of the right length, which is all the size rule looks at.
Bytes rsa_public_key_of_size(std::size_t size) {
  // The SEQUENCE header and the exponent add bytes, so the loop starts at the target length and
  // shrinks the modulus until the encoding is exactly `size` bytes. Some lengths are never
  // reached, because a length field grows by a byte at certain sizes; then the test fails.
  for (std::size_t modulus_size = size; modulus_size > 0; --modulus_size) {
    Bytes key = der::sequence({der::integer_unsigned(Bytes(modulus_size, 0xc5)), der::integer(65537)});
    if (key.size() == size) return key;
  }
  ADD_FAILURE() << "no RSAPublicKey of " << size << " bytes";
  return {};
}

class CertificateRequestTest : public ::testing::Test {
 protected:
  // One temporary directory per suite run. key_path caches key files there, so every test in the
  // process shares them.
  static void SetUpTestSuite() { dir_ = new TempDir; }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Each key is made by `openssl genpkey` when a test first needs it (ctest
  // runs every test in a process of its own, and RSA-4096 is slow).
  static std::string key_path(const std::string& name) {
    static const std::map<std::string, std::vector<std::string>> kOptions = {
        {"rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}},
        {"rsa3072", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"}},
        {"rsa4096", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"}},
        {"p256", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"p384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}},
        {"p521", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}},
        {"p256-explicit",
         {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-pkeyopt", "ec_param_enc:explicit"}},
        {"ed25519", {"-algorithm", "ED25519"}},
    };
    const std::string path = (*dir_ / (name + ".pem")).string();
    // A key is generated only if its file is not there yet, so later calls in the same run reuse
    // it.
    if (!std::filesystem::exists(path)) {
      std::vector<std::string> argv = {"genpkey", "-out", path};
      const auto& options = kOptions.at(name);
      argv.insert(argv.end(), options.begin(), options.end());
      auto result = run_openssl(argv);
      EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    }
    return path;
  }

  // `openssl req` with the key and the extra options; DER output.
  static Bytes openssl_request(const std::string& key, const std::vector<std::string>& options = {}) {
    // The file name depends only on the key, so each call overwrites the last request for that
    // key; the bytes are read back at once.
    const std::string out = (*dir_ / ("req-" + key + ".der")).string();
    std::vector<std::string> argv = {"req", "-new", "-key", key_path(key), "-subj", "/O=Grelk Test/CN=request " + key,
                                     "-outform", "DER", "-out", out};
    argv.insert(argv.end(), options.begin(), options.end());
    auto result = run_openssl(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    return read_bytes(out);
  }

  // The signature over `message` by the key, made by `openssl dgst`:
  // RSASSA-PSS with the hash for both the message and MGF1, and the salt length.
  static Bytes pss_sign(const std::string& key, const std::string& hash, int salt, ByteView message) {
    // The message goes to run_openssl as input, and its standard output is the raw signature.
    auto result = run_openssl({"dgst", "-" + hash, "-sign", key_path(key), "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                               "rsa_mgf1_md:" + hash, "-sigopt", "rsa_pss_saltlen:" + std::to_string(salt)},
                              message);
    EXPECT_EQ(result.status, 0) << result.err;
    return Bytes(result.out.begin(), result.out.end());
  }

  static TempDir* dir_;
};

TempDir* CertificateRequestTest::dir_ = nullptr;

// On an unexpected success this returns a placeholder Encoding error instead of reading an absent
// error, so the caller's kind and message checks fail cleanly.
Error error_of(const Result<bool, Error>& result) {
  EXPECT_FALSE(result.has_value());
  return result ? Error::encoding("unexpected success") : result.error();
}

// For each scheme: the algorithm bytes openssl wrote contain the expected OID, the request decodes
// and verifies, the detected kind matches, and the subject and SPKI round-trip.
TEST_F(CertificateRequestTest, OpensslRequestsOfEveryScheme) {
  const std::vector<std::string> pss = {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    const char* key;
    std::vector<std::string> options;
    const char* signature_oid;
    AlgorithmId kind;
  } cases[] = {
      {"RSA PKCS#1 SHA-256", "rsa2048", {"-sha256"}, "2a864886f70d01010b", AlgorithmId::Rsa2048},
      {"RSA PKCS#1 SHA-384", "rsa3072", {"-sha384"}, "2a864886f70d01010c", AlgorithmId::Rsa3072},
      {"RSA PKCS#1 SHA-512", "rsa4096", {"-sha512"}, "2a864886f70d01010d", AlgorithmId::Rsa4096},
      {"RSA-PSS SHA-256", "rsa2048", with({"-sha256"}, pss), "2a864886f70d01010a", AlgorithmId::Rsa2048},
      {"RSA-PSS SHA-384", "rsa3072", with({"-sha384"}, pss), "2a864886f70d01010a", AlgorithmId::Rsa3072},
      {"RSA-PSS SHA-512", "rsa4096", with({"-sha512"}, pss), "2a864886f70d01010a", AlgorithmId::Rsa4096},
      {"ECDSA P-256", "p256", {"-sha256"}, "2a8648ce3d040302", AlgorithmId::EcdsaP256},
      {"ECDSA P-384", "p384", {"-sha384"}, "2a8648ce3d040303", AlgorithmId::EcdsaP384},
      {"Ed25519", "ed25519", {}, "2b6570", AlgorithmId::Ed25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = openssl_request(c.key, c.options);
    RequestParts parts = split(der);
    // Matched as hex text against the raw signatureAlgorithm TLV.
    ASSERT_NE(to_hex(parts.algorithm).find(c.signature_oid), std::string::npos);

    auto request = CertificateRequest::from_der(der);
    ASSERT_TRUE(request) << request.error().message();
    auto verified = request->verify_signature();
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_TRUE(*verified);
    auto kind = request->detect_algorithm();
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, c.kind);
    const std::string subject = to_hex(*request->subject_der());
    // The key name was put in the -subj CN, so it must appear inside the subject DER, which opens
    // with a SEQUENCE tag.
    EXPECT_TRUE(subject.starts_with("30") && subject.find(to_hex(as_bytes(c.key))) != std::string::npos);
    auto spki = request->public_key_info_der();
    ASSERT_TRUE(spki);
    auto pubout = run_openssl({"pkey", "-in", key_path(c.key), "-pubout", "-outform", "DER"});
    // The SPKI from the request must equal, byte for byte, the public key that openssl exports
    // from the same key file.
    EXPECT_EQ(to_hex(*spki), to_hex(as_bytes(pubout.out)));

    // One flipped byte in the signed subject, then in the signature: the
    // request still decodes and its signature is refused.
    Bytes flipped_subject = der;
    // The key name appears first in the subject CN inside the signed info. Flipping one bit of a
    // character keeps every length intact, so the request still decodes.
    auto at = std::search(flipped_subject.begin(), flipped_subject.end(), c.key, c.key + std::strlen(c.key));
    ASSERT_NE(at, flipped_subject.end());
    *at ^= 0x01;
    Bytes flipped_signature = der;
    // The signature is the last field, so the last byte of the request is a signature byte.
    flipped_signature.back() ^= 0x01;
    for (const Bytes& damaged : {flipped_subject, flipped_signature}) {
      auto refused = CertificateRequest::from_der(damaged);
      ASSERT_TRUE(refused) << refused.error().message();
      auto result = refused->verify_signature();
      ASSERT_TRUE(result) << result.error().message();
      // A damaged signature gives a false result, not an Error.
      EXPECT_FALSE(*result);
    }
  }
}

// Each malformed input is refused as InvalidCsr with the "Invalid CSR: " prefix: a trailing byte,
// a one-byte truncation, a SEQUENCE holding a lone INTEGER, and empty input.
TEST_F(CertificateRequestTest, DecodingRefusals) {
  const Bytes der = openssl_request("p256");
  ASSERT_TRUE(CertificateRequest::from_der(der));

  Bytes trailing = der;
  trailing.push_back(0x00);
  Bytes truncated(der.begin(), der.end() - 1);
  Bytes not_a_request = der::sequence({der::integer(1)});
  for (const Bytes& bad : {trailing, truncated, not_a_request, Bytes{}}) {
    auto result = CertificateRequest::from_der(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::InvalidCsr) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with("Invalid CSR: ")) << result.error().message();
  }
  auto result = CertificateRequest::from_der(trailing);
  // The reported offset is the original length, which is the position of the first extra byte.
  EXPECT_EQ(result.error().message(), "Invalid CSR: trailing data at DER byte " + std::to_string(der.size()));

  // A two-byte length where one byte fits is BER, not DER.
  ASSERT_EQ(der[1], 0x81);
  // Keeps the original low length byte behind a 0x82 0x00 prefix. The length value is unchanged
  // but encoded longer, so the refusal must point at byte 1.
  Bytes ber = {0x30, 0x82, 0x00};
  ber.insert(ber.end(), der.begin() + 2, der.end());
  auto non_minimal = CertificateRequest::from_der(ber);
  ASSERT_FALSE(non_minimal);
  EXPECT_EQ(non_minimal.error().message(), "Invalid CSR: non-minimal length at DER byte 1");
}

// Each case breaks a later check as well, so the error that comes back shows which check runs
// first: unused bits before algorithm acceptance, and acceptance before any key use. Only message
// prefixes are compared, because decoder text may follow.
TEST_F(CertificateRequestTest, SignatureChecksInOrder) {
  RequestParts p256 = split(openssl_request("p256"));
  RequestParts p384 = split(openssl_request("p384"));
  const Bytes ecdsa_sha512 = from_hex("300a06082a8648ce3d040304");
  const Bytes ecdsa_sha256 = from_hex("300a06082a8648ce3d040302");

  struct Case {
    const char* name;
    RequestParts parts;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"unused bits come before the algorithm",
       {p256.info, ecdsa_sha512, 1, p256.signature},
       Error::Kind::InvalidSignature,
       "Invalid signature: Signature BitString has unused bits"},
      {"ecdsa-with-SHA512 is not accepted",
       {p256.info, ecdsa_sha512, 0, p256.signature},
       Error::Kind::UnsupportedAlgorithm,
       "Unsupported algorithm: CSR signature verification not supported for algorithm OID: 1.2.840.10045.4.3.4"},
      {"sha1WithRSAEncryption is not accepted",
       {p256.info, from_hex("300d06092a864886f70d0101050500"), 0, p256.signature},
       Error::Kind::UnsupportedAlgorithm,
       "Unsupported algorithm: CSR signature verification not supported for algorithm OID: 1.2.840.113549.1.1.5"},
      {"the algorithm picks the verifier, not the key",
       {p384.info, ecdsa_sha256, 0, p384.signature},
       Error::Kind::InvalidCertificate,
       "Invalid certificate: Invalid P-256 public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = CertificateRequest::from_der(c.parts.assemble());
    ASSERT_TRUE(request) << request.error().message();
    Error error = error_of(request->verify_signature());
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_TRUE(error.message().starts_with(c.message)) << error.message();
  }
}

TEST_F(CertificateRequestTest, Ed25519KeyOfWrongLength) {
  // 33 bytes, one too many. The 64-byte dummy signature is never checked, because the key length
  // is refused first.
  Bytes key(33, 0x42);
  Bytes spki = der::sequence({der::sequence({der::oid_literal("1.3.101.112")}), der::bit_string(key)});
  RequestParts parts{request_info(spki), from_hex("300506032b6570"), 0, Bytes(64, 0x01)};
  auto request = CertificateRequest::from_der(parts.assemble());
  ASSERT_TRUE(request) << request.error().message();
  Error error = error_of(request->verify_signature());
  EXPECT_EQ(error.kind(), Error::Kind::InvalidCertificate);
  EXPECT_EQ(error.message(), "Invalid certificate: Ed25519 public key must be 32 bytes, got 33");

  // A key BIT STRING with unused bits is not a key.
  Bytes odd_bits = der::sequence({der::sequence({der::oid_literal("1.3.101.112")}), der::bit_string(Bytes(32, 3), 1)});
  auto odd = CertificateRequest::from_der(
      RequestParts{request_info(odd_bits), parts.algorithm, 0, parts.signature}.assemble());
  ASSERT_TRUE(odd) << odd.error().message();
  Error odd_error = error_of(odd->verify_signature());
  EXPECT_EQ(odd_error.message(), "Invalid CSR: Invalid public key BitString");
}

// Reuses a real info from openssl, writes PSS parameters by hand, and signs the info with openssl
// dgst under the hash and salt named in each case. The result shows how the verifier picks the
// hash: from [0]; when [0] is absent, from the MGF1 hash; and SHA-256 when the parameters are an
// empty SEQUENCE.
TEST_F(CertificateRequestTest, PssHashComesFromTheParameters) {
  RequestParts request = split(openssl_request("rsa2048"));
  const Bytes& info = request.info;
  const std::string pss_oid = "06092a864886f70d01010a";
  // RSASSA-PSS-params: [0] hash, [1] MGF1 with hash, [2] salt length.
  auto hash = [](const char* last) { return std::string("300d060960864801650304020") + last + "0500"; };
  auto params = [&](std::string body) {
    Bytes b = from_hex(body);
    return to_hex(der::sequence({b}));
  };
  auto mgf1 = [&](const char* last) {
    return to_hex(der::tlv(der::tag::context(1, true),
                           der::sequence({der::oid_literal("1.2.840.113549.1.1.8"), from_hex(hash(last))})));
  };
  auto ctx0 = [&](const char* last) { return to_hex(der::tlv(der::tag::context(0, true), from_hex(hash(last)))); };
  // The salt length field, [2], wrapping an INTEGER.
  auto salt = [](int n) { return to_hex(der::tlv(der::tag::context(2, true), der::integer(n))); };

  struct Case {
    const char* name;
    std::string params;
    const char* hash;
    int salt;
    bool verifies;
  } cases[] = {
      {"SHA-384 hash: SHA-384, MGF1-SHA-384, 48-byte salt", params(ctx0("2") + mgf1("2") + salt(48)), "sha384", 48,
       true},
      {"hash absent, MGF1-SHA-512: SHA-512", params(mgf1("3") + salt(64)), "sha512", 64, true},
      {"no SHA-2 OID at all: SHA-256", "3000", "sha256", 32, true},
      {"SHA-256 with a 20-byte salt does not verify", params(ctx0("1") + mgf1("1") + salt(20)), "sha256", 20, false},
      {"SHA-384 parameters, signed with SHA-256", params(ctx0("2") + mgf1("2") + salt(48)), "sha256", 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pss_oid is an already encoded OID TLV, and the case parameters follow it inside the
    // AlgorithmIdentifier SEQUENCE.
    Bytes algorithm = der::sequence({from_hex(pss_oid), from_hex(c.params)});
    // Only the info bytes are signed, which matches what the self-signature covers.
    RequestParts parts{info, algorithm, 0, pss_sign("rsa2048", c.hash, c.salt, info)};
    auto parsed = CertificateRequest::from_der(parts.assemble());
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto verified = parsed->verify_signature();
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*verified, c.verifies);
  }

  // openssl req with a 20-byte salt under SHA-256.
  auto salt20 = CertificateRequest::from_der(openssl_request(
      "rsa2048", {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:20"}));
  ASSERT_TRUE(salt20);
  auto verified = salt20->verify_signature();
  ASSERT_TRUE(verified) << verified.error().message();
  // A request from openssl req with a 20-byte salt gets the same false result as the hand-made
  // case.
  EXPECT_FALSE(*verified);
}

// The sizes are RSAPublicKey lengths in bytes, and the signature is a dummy, because
// detect_algorithm looks at the key alone. The cases pin the class boundaries between 340 and 341
// and between 450 and 451, and show that a key below the range, 140 bytes, is still classed
// Rsa2048.
TEST_F(CertificateRequestTest, DetectAlgorithm) {
  struct Size {
    std::size_t bytes;
    AlgorithmId kind;
  } sizes[] = {{270, AlgorithmId::Rsa2048},
               {340, AlgorithmId::Rsa2048},
               {341, AlgorithmId::Rsa3072},
               {450, AlgorithmId::Rsa3072},
               {451, AlgorithmId::Rsa4096},
               {140, AlgorithmId::Rsa2048}};
  for (const auto& s : sizes) {
    RequestParts parts{request_info(rsa_spki(rsa_public_key_of_size(s.bytes))),
                       from_hex("300d06092a864886f70d01010b0500"), 0, Bytes(256, 1)};
    auto request = CertificateRequest::from_der(parts.assemble());
    ASSERT_TRUE(request) << request.error().message();
    auto kind = request->detect_algorithm();
    ASSERT_TRUE(kind) << s.bytes;
    EXPECT_EQ(*kind, s.kind) << s.bytes;
  }

  auto p521 = CertificateRequest::from_der(openssl_request("p521"));
  ASSERT_TRUE(p521);
  auto p521_kind = p521->detect_algorithm();
  ASSERT_FALSE(p521_kind);
  EXPECT_EQ(p521_kind.error().kind(), Error::Kind::UnsupportedAlgorithm);
  // P-521 keys decode, but their curve is refused by OID as UnsupportedAlgorithm.
  EXPECT_EQ(p521_kind.error().message(), "Unsupported algorithm: EC curve 1.3.132.0.35");

  // With explicit curve parameters, the parameters field is not an OID, so reading the curve OID
  // fails on the tag and gives InvalidCsr, not UnsupportedAlgorithm.
  auto explicit_curve = CertificateRequest::from_der(openssl_request("p256-explicit"));
  ASSERT_TRUE(explicit_curve) << explicit_curve.error().message();
  auto explicit_kind = explicit_curve->detect_algorithm();
  ASSERT_FALSE(explicit_kind);
  EXPECT_EQ(explicit_kind.error().kind(), Error::Kind::InvalidCsr);
  EXPECT_TRUE(explicit_kind.error().message().starts_with(
      "Invalid CSR: Failed to decode EC curve OID: unexpected tag at DER byte "))
      << explicit_kind.error().message();

  // An EC key whose AlgorithmIdentifier has no parameters element at all.
  Bytes no_curve =
      der::sequence({der::sequence({der::oid_literal("1.2.840.10045.2.1")}), der::bit_string(Bytes(65, 4))});
  auto missing = CertificateRequest::from_der(
      RequestParts{request_info(no_curve), from_hex("300a06082a8648ce3d040302"), 0, Bytes(70, 1)}.assemble());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->detect_algorithm().error().message(), "Invalid CSR: EC key missing curve parameters");

  // An RSASSA-PSS key and an Ed448 key are other algorithms: their OID alone.
  for (const char* oid : {"1.2.840.113549.1.1.10", "1.3.101.113"}) {
    // These keys are refused by their OID alone, before their contents are looked at, so 57 filler
    // bytes are enough.
    Bytes spki = der::sequence({der::sequence({der::oid_literal(oid)}), der::bit_string(Bytes(57, 7))});
    auto other = CertificateRequest::from_der(
        RequestParts{request_info(spki), from_hex("300506032b6570"), 0, Bytes(64, 1)}.assemble());
    ASSERT_TRUE(other) << other.error().message();
    auto kind = other->detect_algorithm();
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().message(), std::string("Unsupported algorithm: ") + oid);
  }
}

// Pins the identifier bytes for each kind and ties them to signature_oid and
// signature_algorithm_der.
TEST(SignatureAlgorithmIdentifier, PerKind) {
  const std::string pss_params =
      "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503040201"
      "0500a203020120";
  struct Case {
    AlgorithmId id;
    std::string der;
  } cases[] = {
      {AlgorithmId::Ed25519, "300506032b6570"},
      {AlgorithmId::EcdsaP256, "300a06082a8648ce3d040302"},
      {AlgorithmId::EcdsaP384, "300a06082a8648ce3d040303"},
      {AlgorithmId::Rsa2048, "300d06092a864886f70d01010b0500"},
      {AlgorithmId::Rsa3072, "300d06092a864886f70d01010c0500"},
      {AlgorithmId::Rsa4096, "300d06092a864886f70d01010b0500"},
      {AlgorithmId::Rsa3072Pss, "304106092a864886f70d01010a" + pss_params},
      {AlgorithmId::Rsa4096Pss, "304106092a864886f70d01010a" + pss_params},
  };
  for (const auto& c : cases) {
    auto identifier = signature_algorithm_identifier(c.id);
    ASSERT_TRUE(identifier);
    EXPECT_EQ(to_hex(identifier->to_der()), c.der) << debug_name(c.id);
    EXPECT_EQ(identifier->oid, signature_oid(c.id));
    // Parameters are present exactly for the kinds where is_rsa is true: NULL for PKCS#1 v1.5 and
    // a parameter SEQUENCE for PSS. They are absent for ECDSA and Ed25519.
    EXPECT_EQ(identifier->parameters.has_value(), is_rsa(c.id));
    // Certificates, requests and CRLs carry the same identifier.
    EXPECT_EQ(identifier->to_der(), signature_algorithm_der(c.id));
  }
  EXPECT_EQ(*signature_algorithm_identifier(AlgorithmId::Rsa4096),
            *signature_algorithm_identifier(AlgorithmId::Rsa2048));
  EXPECT_EQ(*signature_algorithm_identifier(AlgorithmId::Rsa4096Pss),
            *signature_algorithm_identifier(AlgorithmId::Rsa3072Pss));
}

}  // namespace
}  // namespace grelk::core
