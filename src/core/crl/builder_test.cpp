// Byte-exact checks of the CRL encoder with a stand-in key.

#include "core/crl/builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/der/reader.h"
#include "core/der/writer.h"
#include "testing/testing.h"

namespace grelk::core::crl {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// A key whose public key and signature are fixed bytes.
class FixedKey : public SigningAlgorithm {
 public:
  explicit FixedKey(AlgorithmId id, Bytes public_key = from_hex("3003020101")) : id_(id), public_key_(public_key) {}
  AlgorithmId algorithm_id() const override { return id_; }
  Result<Bytes, Error> sign(ByteView data) const override {
    signed_ = Bytes(data.begin(), data.end());
    return from_hex("5151");
  }
  Result<bool, Error> verify(ByteView, ByteView) const override { return false; }
  Result<SecretBytes, Error> private_key_der() const override { return unexpected(Error::encoding("none")); }
  Result<SecretString, Error> private_key_pem() const override { return unexpected(Error::encoding("none")); }
  Result<Bytes, Error> public_key_der() const override {
    if (public_key_.empty()) return unexpected(Error::encoding("no public key"));
    return public_key_;
  }
  Result<std::string, Error> public_key_pem() const override { return unexpected(Error::encoding("none")); }
  std::string_view oid() const override { return signature_oid(id_); }

  mutable Bytes signed_;

 private:
  AlgorithmId id_;
  Bytes public_key_;
};

UtcDateTime at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
               unsigned second = 0, std::uint32_t nanosecond = 0) {
  return *UtcDateTime::from_civil({year, month, day, hour, minute, second, nanosecond});
}

UtcDateTime plus(UtcDateTime t, std::int64_t seconds, std::uint32_t nanoseconds = 0) {
  t.seconds += seconds;
  t.nanoseconds += nanoseconds;
  return t;
}

// Name: CN=Test as a PrintableString.
const char* const kIssuerHex = "300f310d300b06035504031304 54657374";
const char* const kKeyIdHex = "0102030405060708090a0b0c0d0e0f1011121314";

CrlBuilder minimal_builder() {
  CrlBuilder b;
  b.issuer = from_hex(kIssuerHex);
  b.crl_number = 1;
  b.this_update = at(2024, 1, 2, 3, 4, 5, 500'000'000);
  b.next_update = at(2024, 1, 9, 3, 4, 5);
  b.authority_key_id = from_hex(kKeyIdHex);
  return b;
}

// The elements of a DER SEQUENCE, as hex.
std::vector<std::string> children(ByteView der) {
  auto outer = der::parse_single(der);
  EXPECT_TRUE(outer);
  std::vector<std::string> out;
  der::Reader reader = der::Reader::inside(*outer);
  while (!reader.at_end()) out.push_back(to_hex(reader.next()->whole));
  return out;
}

TEST(CrlBuilder, EmptyListIsLeftOut) {
  const CrlBuilder b = minimal_builder();
  FixedKey key(AlgorithmId::Ed25519);
  auto tbs = b.build_tbs_cert_list_internal(AlgorithmId::Ed25519, key);
  ASSERT_TRUE(tbs) << tbs.error().message();
  // No revokedCertificates between nextUpdate and [0]; the extensions are
  // cRLNumber then authorityKeyIdentifier; the half second is dropped.
  EXPECT_EQ(to_hex(*tbs), to_hex(from_hex(std::string("306a"
                                                      "020101"
                                                      "300506032b6570") +
                                          kIssuerHex +
                                          "170d3234303130323033303430355a"
                                          "170d3234303130393033303430355a"
                                          "a02f302d"
                                          "300a0603551d140403020101"
                                          "301f0603551d230418301680 14" +
                                          kKeyIdHex)));
}

TEST(CrlBuilder, CertificateListWrapsTbsAndSignature) {
  const CrlBuilder b = minimal_builder();
  FixedKey key(AlgorithmId::Rsa2048);
  auto der = b.sign(key);
  ASSERT_TRUE(der) << der.error().message();
  auto parts = children(*der);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], to_hex(key.signed_));
  // The TBSCertList names the same identifier, NULL parameters included.
  EXPECT_EQ(parts[1], "300d06092a864886f70d01010b0500");
  EXPECT_NE(parts[0].find("300d06092a864886f70d01010b0500"), std::string::npos);
  EXPECT_EQ(parts[2], "0303005151");
  // The steps one by one give the same bytes.
  auto tbs = b.build_tbs_cert_list_internal(AlgorithmId::Rsa2048, key);
  ASSERT_TRUE(tbs);
  EXPECT_EQ(to_hex(CrlBuilder::build_certificate_list_for_algorithm(*tbs, from_hex("5151"), AlgorithmId::Rsa2048)),
            to_hex(*der));
}

TEST(CrlBuilder, CrlNumbers) {
  struct Case {
    std::uint64_t number;
    const char* value;
  } cases[] = {{0, "020100"},
               {1, "020101"},
               {127, "02017f"},
               {128, "02020080"},
               {256, "02020100"},
               {UINT64_MAX, "020900ffffffffffffffff"}};
  FixedKey key(AlgorithmId::EcdsaP256);
  for (const auto& c : cases) {
    CrlBuilder b = minimal_builder();
    b.crl_number = c.number;
    auto extensions = b.build_extensions(key);
    ASSERT_TRUE(extensions);
    auto list = children(*extensions);
    ASSERT_EQ(list.size(), 2u);
    const std::string value = c.value;
    EXPECT_EQ(list[0], to_hex(der::sequence({from_hex("0603551d14"), der::octet_string(from_hex(value))})))
        << c.number;
  }
}

TEST(CrlBuilder, AuthorityKeyIdFromTheSigningKey) {
  const Bytes spki = from_hex("3013300706052b8104000a0308000102030405060708");
  FixedKey key(AlgorithmId::EcdsaP256, spki);
  CrlBuilder b = minimal_builder();
  b.authority_key_id.reset();
  auto extensions = b.build_extensions(key);
  ASSERT_TRUE(extensions);
  unsigned char digest[32];
  EVP_Digest(spki.data(), spki.size(), digest, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(children(*extensions)[1], "301f0603551d2304183016" "8014" + to_hex(ByteView(digest, 20)));

  // A key that cannot give its public key fails rather than guess.
  FixedKey no_key(AlgorithmId::EcdsaP256, Bytes{});
  auto failed = b.build_tbs_cert_list_internal(AlgorithmId::EcdsaP256, no_key);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Encoding error: no public key");
}

TEST(CrlBuilder, ScopeAndFreshestExtensions) {
  struct Case {
    bool user, ca, indirect;
    const char* hex;
  } cases[] = {
      {true, false, false, "300f0603551d1c0101ff0405300381 01ff"},
      {false, true, false, "300f0603551d1c0101ff0405300382 01ff"},
      {false, false, true, "300f0603551d1c0101ff0405300384 01ff"},
      {true, true, true, "30150603551d1c0101ff040b3009 8101ff 8201ff 8401ff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    encode_idp_scope_extension(out, c.user, c.ca, c.indirect);
    EXPECT_EQ(to_hex(out), to_hex(from_hex(c.hex)));
  }
  Bytes out;
  ASSERT_TRUE(encode_freshest_crl_extension(out, "http://x/d.crl"));
  EXPECT_EQ(to_hex(out), "301f0603551d2e041830163014a012a010860e687474703a2f2f782f642e63726c");

  CrlBuilder b = minimal_builder();
  b.only_contains_ca_certs = true;
  b.freshest_crl_url = "http://x/d.crl";
  FixedKey key(AlgorithmId::Ed25519);
  auto list = children(*b.build_extensions(key));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], "300f0603551d1c0101ff04053003820" "1ff");
  EXPECT_EQ(list[3], to_hex(out));
}

TEST(CrlBuilder, FreshestCrlUrlMustBeIa5Text) {
  // An IA5String holds ASCII only; a zero byte would also let a reader that
  // stops at it see another URL than the one signed.
  struct Case {
    const char* name;
    std::string url;
    const char* message;
  } cases[] = {
      {"zero byte", std::string("http://x/\0.crl", 14),
       "Invalid certificate: CRL distribution point URL contains null byte: \"http://x/\\0.crl\""},
      {"not ASCII", "http://b\xc3\xbc" "cher.example/d.crl",
       "Invalid certificate: CRL distribution point URL must be ASCII (IA5String): "
       "\"http://b\xc3\xbc" "cher.example/d.crl\""},
  };
  FixedKey key(AlgorithmId::Ed25519);
  for (const auto& c : cases) {
    Bytes out = from_hex("aa");
    auto appended = encode_freshest_crl_extension(out, c.url);
    ASSERT_FALSE(appended) << c.name;
    EXPECT_EQ(appended.error().kind(), Error::Kind::InvalidCertificate) << c.name;
    EXPECT_EQ(appended.error().message(), c.message) << c.name;
    EXPECT_EQ(to_hex(out), "aa") << c.name;

    CrlBuilder b = minimal_builder();
    b.freshest_crl_url = c.url;
    auto tbs = b.build_tbs_cert_list_internal(AlgorithmId::Ed25519, key);
    ASSERT_FALSE(tbs) << c.name;
    EXPECT_EQ(tbs.error().message(), c.message) << c.name;
  }
}

TEST(CrlBuilder, Entries) {
  CrlBuilder b = minimal_builder();
  const UtcDateTime revoked = at(2024, 1, 1, 12, 0, 0);
  b.entries.push_back({from_hex("02"), revoked, ReasonCode::KeyCompromise, std::nullopt, std::nullopt});
  b.entries.push_back({from_hex("01"), revoked, std::nullopt, std::nullopt, std::nullopt});
  b.entries.push_back({from_hex("0080"), revoked, std::nullopt, at(2023, 12, 31, 23, 59, 59, 999'999'999),
                       std::nullopt});
  b.entries.push_back(
      {from_hex("7f"), revoked, ReasonCode::AaCompromise, std::nullopt, from_hex(kIssuerHex)});
  FixedKey key(AlgorithmId::Ed25519);
  auto tbs = b.build_tbs_cert_list_internal(AlgorithmId::Ed25519, key);
  ASSERT_TRUE(tbs) << tbs.error().message();
  auto fields = children(*tbs);
  ASSERT_EQ(fields.size(), 7u);
  auto entries = children(from_hex(fields[5]));
  const std::string date = "170d3234303130313132303030305a";
  ASSERT_EQ(entries.size(), 4u);
  // In the order given; reason alone; nothing; invalidity date as a
  // GeneralizedTime even in 2023; reason then the critical certificate issuer.
  EXPECT_EQ(entries[0], "3020020102" + date + "300c300a0603551d1504030a0101");
  EXPECT_EQ(entries[1], "3012020101" + date);
  EXPECT_EQ(entries[2], "302f02020080" + date + "301a30180603551d180411180f32303233313233313233353935395a");
  EXPECT_EQ(entries[3], std::string("304102017f") + date + "302d300a0603551d1504030a010a" +
                            "301f0603551d1d0101ff04153013a411" + to_hex(from_hex(kIssuerHex)));
}

TEST(CrlBuilder, EncodingRefusals) {
  FixedKey key(AlgorithmId::Ed25519);
  struct Case {
    const char* name;
    void (*change)(CrlBuilder&);
    const char* message;
  } cases[] = {
      {"empty serial", [](CrlBuilder& b) { b.entries.push_back({Bytes{}, b.this_update, {}, {}, {}}); },
       "Encoding error: CRL entry serial number is empty"},
      // Serial numbers are positive (RFC 5280 4.1.2.2) and DER INTEGERs minimal.
      {"zero serial", [](CrlBuilder& b) { b.entries.push_back({from_hex("00"), b.this_update, {}, {}, {}}); },
       "Encoding error: CRL entry serial number 00 is not a positive INTEGER in minimal form"},
      {"negative serial", [](CrlBuilder& b) { b.entries.push_back({from_hex("8001"), b.this_update, {}, {}, {}}); },
       "Encoding error: CRL entry serial number 8001 is not a positive INTEGER in minimal form"},
      {"serial with a needless 00",
       [](CrlBuilder& b) {
         b.entries.push_back({from_hex("01"), b.this_update, {}, {}, {}});
         b.entries.push_back({from_hex("007f"), b.this_update, {}, {}, {}});
       },
       "Encoding error: CRL entry serial number 007f is not a positive INTEGER in minimal form"},
      {"issuer with trailing bytes", [](CrlBuilder& b) { b.issuer.push_back(0); },
       "Encoding error: CRL issuer: trailing data at DER byte 17"},
      {"issuer not a Name", [](CrlBuilder& b) { b.issuer = from_hex("0500"); },
       "Encoding error: CRL issuer: unexpected tag at DER byte 0"},
      {"year 10000", [](CrlBuilder& b) { b.next_update = at(10000, 1, 1); },
       "Encoding error: DateTime: year 10000 outside 0 to 9999"},
      {"invalidity date before year 0",
       [](CrlBuilder& b) { b.entries.push_back({from_hex("01"), b.this_update, {}, at(-1, 6, 1), {}}); },
       "Encoding error: DateTime: year -1 outside 0 to 9999"},
  };
  for (const auto& c : cases) {
    CrlBuilder b = minimal_builder();
    c.change(b);
    auto tbs = b.build_tbs_cert_list_internal(AlgorithmId::Ed25519, key);
    ASSERT_FALSE(tbs) << c.name;
    EXPECT_EQ(tbs.error().kind(), Error::Kind::Encoding) << c.name;
    EXPECT_EQ(tbs.error().message(), c.message) << c.name;
  }
}

TEST(CrlBuilder, Validate) {
  const UtcDateTime now = at(2024, 1, 1, 0, 0, 0, 250'000'000);
  struct Case {
    const char* name;
    void (*change)(CrlBuilder&, const UtcDateTime&);
    const char* message;  // empty: passes
  } cases[] = {
      {"plain", [](CrlBuilder&, const UtcDateTime&) {}, ""},
      {"number equal to the previous",
       [](CrlBuilder& b, const UtcDateTime&) {
         b.previous_crl_number = 7;
         b.crl_number = 7;
       },
       "Encoding error: CRL number 7 must be greater than previous CRL number 7 (RFC 5280 §5.2.3)"},
      {"number above the previous",
       [](CrlBuilder& b, const UtcDateTime&) {
         b.previous_crl_number = 7;
         b.crl_number = 8;
       },
       ""},
      {"user and CA certificates only",
       [](CrlBuilder& b, const UtcDateTime&) {
         b.only_contains_user_certs = true;
         b.only_contains_ca_certs = true;
       },
       "Encoding error: IDP onlyContainsUserCerts and onlyContainsCACerts cannot both be TRUE (RFC 5280 §5.2.5)"},
      {"thisUpdate 300 s ahead", [](CrlBuilder& b, const UtcDateTime& n) { b.this_update = plus(n, 300); }, ""},
      {"thisUpdate 301 s ahead", [](CrlBuilder& b, const UtcDateTime& n) { b.this_update = plus(n, 301); },
       "Encoding error: CRL thisUpdate (2024-01-01 00:05:01.250 UTC) is in the future (now: 2024-01-01 "
       "00:00:00.250 UTC)"},
      // The times as the CRL carries them, in whole seconds.
      {"nextUpdate equal", [](CrlBuilder& b, const UtcDateTime&) { b.next_update = b.this_update; },
       "Encoding error: CRL nextUpdate (2023-12-31 23:00:00 UTC) must be later than thisUpdate "
       "(2023-12-31 23:00:00 UTC)"},
      {"nextUpdate one nanosecond later",
       [](CrlBuilder& b, const UtcDateTime&) { b.next_update = plus(b.this_update, 0, 1); },
       "Encoding error: CRL nextUpdate (2023-12-31 23:00:00 UTC) must be later than thisUpdate "
       "(2023-12-31 23:00:00 UTC)"},
      {"nextUpdate at the end of the same second",
       [](CrlBuilder& b, const UtcDateTime&) { b.next_update = plus(b.this_update, 0, 999'876'999); },
       "Encoding error: CRL nextUpdate (2023-12-31 23:00:00 UTC) must be later than thisUpdate "
       "(2023-12-31 23:00:00 UTC)"},
      {"nextUpdate in the next second",
       [](CrlBuilder& b, const UtcDateTime&) { b.next_update = at(2023, 12, 31, 23, 0, 1); }, ""},
      {"nextUpdate earlier",
       [](CrlBuilder& b, const UtcDateTime&) { b.next_update = plus(b.this_update, -1, 877); },
       "Encoding error: CRL nextUpdate (2023-12-31 22:59:59 UTC) must be later than thisUpdate "
       "(2023-12-31 23:00:00 UTC)"},
      {"nextUpdate absent", [](CrlBuilder& b, const UtcDateTime&) { b.next_update.reset(); }, ""},
  };
  for (const auto& c : cases) {
    CrlBuilder b = minimal_builder();
    b.this_update = at(2023, 12, 31, 23, 0, 0, 123'000);
    b.next_update = at(2024, 1, 2);
    c.change(b, now);
    auto result = b.validate_at(now);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
  // The clock itself: a list dated now passes.
  CrlBuilder current = minimal_builder();
  current.this_update = UtcDateTime::now();
  current.next_update = plus(current.this_update, 3600);
  EXPECT_TRUE(current.validate());
}

TEST(CrlEncoding, Lengths) {
  struct Case {
    std::size_t length;
    const char* hex;
  } cases[] = {{0, "00"},         {127, "7f"},         {128, "8180"},          {255, "81ff"},
               {256, "820100"},   {65535, "82ffff"},   {65536, "83010000"},    {16'777'215, "83ffffff"},
               {16'777'216, "8401000000"}};
  for (const auto& c : cases) {
    Bytes out;
    encode_length(out, c.length);
    EXPECT_EQ(to_hex(out), c.hex) << c.length;
  }
}

TEST(CrlEncoding, Base64AndPem) {
  // fb ef be encodes as "++++".
  Bytes bytes;
  for (int i = 0; i < 16; ++i) append(bytes, from_hex("fbefbe"));
  EXPECT_EQ(base64_encode({}), "");
  EXPECT_EQ(base64_encode(bytes), std::string(64, '+'));
  bytes.push_back(0xfb);
  const std::string two_lines = base64_encode(bytes);
  EXPECT_EQ(two_lines, std::string(64, '+') + "\n+w==");

  const std::string pem = crl_pem(bytes);
  EXPECT_EQ(pem, "-----BEGIN X509 CRL-----\n" + two_lines + "\n-----END X509 CRL-----");
}

TEST(CrlEncoding, LargeListLengths) {
  // Long forms at every level: 3,000 entries with 100-byte serials pass 65,535
  // bytes, the outer lengths take three octets.
  CrlBuilder b = minimal_builder();
  for (int i = 0; i < 3000; ++i) {
    Bytes serial(100, static_cast<std::uint8_t>(i));
    serial[0] = 0x11;
    b.entries.push_back({serial, b.this_update, ReasonCode::Superseded, std::nullopt, std::nullopt});
  }
  FixedKey key(AlgorithmId::EcdsaP384);
  auto der = b.sign(key);
  ASSERT_TRUE(der);
  auto outer = der::parse_single(*der);
  ASSERT_TRUE(outer);
  EXPECT_EQ((*der)[1], 0x83);
  auto tbs = children(*der)[0];
  auto revoked = children(from_hex(children(from_hex(tbs))[5]));
  EXPECT_EQ(revoked.size(), 3000u);
}

}  // namespace
}  // namespace grelk::core::crl
