// test-labels: interop
// Names, times and serials as OpenSSL and python3-cryptography read them.

#include <gtest/gtest.h>

#include <sstream>

#include "core/cert/name.h"
#include "core/cert/serial.h"
#include "core/cert/validity.h"
#include "core/der/writer.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::run;
using grelk::testing::run_openssl;
using grelk::testing::run_shell;
using grelk::testing::TempDir;
using grelk::testing::to_hex;
using grelk::testing::write_file;

// Dereferences from_civil's result without a check, so callers pass only valid civil times. ns
// defaults to zero, giving whole seconds.
UtcDateTime at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  return *UtcDateTime::from_civil({y, mo, d, h, mi, s, ns});
}

// Every field we can fill, with values that need each of the three string types.
DistinguishedName full_name() {
  // The common name carries ü as UTF-8 (C3 BC). The expectations below show it and user_id as
  // UTF8STRING, the domain components and email as IA5STRING, and the other fields as
  // PRINTABLESTRING.
  DistinguishedName name = NameBuilder("M\xc3\xbcller Issuing CA").organization("Grelk Ltd.").country("DE").build();
  // Two components give two DC attributes; the expected encodings keep them in this order, ahead
  // of the country.
  name.domain_components = {"example", "com"};
  name.state = "HB";
  name.locality = "Bremen";
  name.organizational_unit = "PKI / Ops";
  name.user_id = "ops_1";
  name.serial_number = "0042";
  name.email = "pki@example.com";
  return name;
}

// The subject as OpenSSL prints it: type names, string types and values in order.
constexpr const char* kFullNameSubject =
    "DC=IA5STRING:example, DC=IA5STRING:com, C=PRINTABLESTRING:DE, ST=PRINTABLESTRING:HB, "
    "L=PRINTABLESTRING:Bremen, O=PRINTABLESTRING:Grelk Ltd., OU=PRINTABLESTRING:PKI / Ops, "
    "CN=UTF8STRING:M\xc3\xbcller Issuing CA, UID=UTF8STRING:ops_1, serialNumber=PRINTABLESTRING:0042, "
    "emailAddress=IA5STRING:pki@example.com";

// A certificate put together from our fields around a fixed Ed25519 key, with
// a zero signature: enough for the tools to parse and print it.
Bytes test_certificate(const Bytes& name, const Bytes& serial, const Validity& validity) {
  // Used twice: as the TBSCertificate signature field and as the outer signatureAlgorithm.
  const Bytes algorithm = der::sequence({der::oid_literal("1.3.101.112")});
  // A fixed SubjectPublicKeyInfo prefix followed by 64 hex '1' digits, that is, 32 key bytes of
  // 0x11.
  const Bytes key = from_hex("302a300506032b6570032100" + std::string(64, '1'));
  // Version [0] holding INTEGER 2 marks a v3 certificate. The same name serves as both issuer and
  // subject, and both validity times are converted and dereferenced without a check.
  const Bytes tbs = der::sequence({der::constructed(der::tag::context(0, true), {der::integer(2)}), serial, algorithm,
                                   name, der::sequence({*datetime_to_time(validity.not_before),
                                                        *datetime_to_time(validity.not_after)}),
                                   name, key});
  // 64 zero bytes fill an Ed25519-sized signature; neither tool is asked to verify it.
  return der::sequence({tbs, algorithm, der::bit_string(Bytes(64, 0))});
}

std::string openssl_print(const Bytes& certificate, const std::vector<std::string>& fields) {
  // These name options print comma-separated attributes with their string types, and raw UTF-8
  // instead of escaped high bytes: the form of kFullNameSubject.
  std::vector<std::string> argv = {"x509", "-inform", "DER", "-noout", "-nameopt",
                                   "sep_comma_plus_space,show_type,utf8,-esc_msb"};
  argv.insert(argv.end(), fields.begin(), fields.end());
  // A non-zero status fails the test, but the output is still returned so the caller's comparison
  // also reports.
  auto result = run_openssl(argv, certificate);
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// Runs a python3-cryptography script on the certificate and returns its output.
std::string python_print(const TempDir& dir, const Bytes& certificate, const std::string& script) {
  // Both files are rewritten on each call, so the loops can reuse one TempDir.
  write_file(dir / "cert.der", certificate);
  write_file(dir / "read.py",
             "import sys\n"
             "from cryptography import x509\n"
             "cert = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())\n" +
                 script);
  // PYTHONIOENCODING makes Python write UTF-8 whatever the locale, so ü prints as the bytes the
  // expectations hold.
  auto result = run_shell("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + (dir / "read.py").string() + " " +
                          (dir / "cert.der").string());
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST(NameInterop, Asn1parseSeesTheFixedOrderAndStringTypes) {
  auto der = full_name().to_der();
  ASSERT_TRUE(der);
  auto result = run_openssl({"asn1parse", "-inform", "DER"}, *der);
  ASSERT_EQ(result.status, 0) << result.err;
  // Primitive lines only: "OBJECT :type" then "<STRING TYPE> :value".
  std::vector<std::string> seen;
  std::istringstream lines(result.out);
  // Only lines containing "prim: " count. Example: a line ending "prim: OBJECT
  // :countryName" gives the kind "OBJECT" (up to the first space) and the value "countryName"
  // (after the first colon), and so the entry "OBJECT countryName".
  for (std::string line; std::getline(lines, line);) {
    auto prim = line.find("prim: ");
    if (prim == std::string::npos) continue;
    std::string rest = line.substr(prim + 6);
    auto colon = rest.find(':');
    std::string kind = rest.substr(0, rest.find(' '));
    seen.push_back(kind + " " + rest.substr(colon + 1));
  }
  // The encoding order is fixed: domain components, then C, ST, L, O, OU, CN, UID, serialNumber
  // and email. This is not the order in which full_name sets the fields.
  const std::vector<std::string> expected = {
      "OBJECT domainComponent",      "IA5STRING example",
      "OBJECT domainComponent",      "IA5STRING com",
      "OBJECT countryName",          "PRINTABLESTRING DE",
      "OBJECT stateOrProvinceName",  "PRINTABLESTRING HB",
      "OBJECT localityName",         "PRINTABLESTRING Bremen",
      "OBJECT organizationName",     "PRINTABLESTRING Grelk Ltd.",
      "OBJECT organizationalUnitName", "PRINTABLESTRING PKI / Ops",
      "OBJECT commonName",           "UTF8STRING M\xc3\xbcller Issuing CA",
      "OBJECT userId",               "UTF8STRING ops_1",
      "OBJECT serialNumber",         "PRINTABLESTRING 0042",
      "OBJECT emailAddress",         "IA5STRING pki@example.com",
  };
  EXPECT_EQ(seen, expected);
}

TEST(NameInterop, CertificateSubjectReadsBackInOpensslAndPython) {
  TempDir dir;
  const Bytes name = *full_name().to_der();
  // The serial 0x01 and the one-year validity are incidental; only the subject is compared.
  const Bytes cert = test_certificate(name, *SerialNumber(Bytes{0x01}).to_der(), *Validity::years_from_now(1));
  EXPECT_EQ(openssl_print(cert, {"-subject"}), std::string("subject=") + kFullNameSubject + "\n");
  // a._type is cryptography's private attribute for the ASN.1 string type. The dotted OIDs must
  // follow the same order as OpenSSL's output above.
  EXPECT_EQ(python_print(dir, cert,
                         "for a in cert.subject:\n"
                         "    print(a.oid.dotted_string, a._type.name, a.value)\n"),
            "0.9.2342.19200300.100.1.25 IA5String example\n"
            "0.9.2342.19200300.100.1.25 IA5String com\n"
            "2.5.4.6 PrintableString DE\n"
            "2.5.4.8 PrintableString HB\n"
            "2.5.4.7 PrintableString Bremen\n"
            "2.5.4.10 PrintableString Grelk Ltd.\n"
            "2.5.4.11 PrintableString PKI / Ops\n"
            "2.5.4.3 UTF8String M\xc3\xbcller Issuing CA\n"
            "0.9.2342.19200300.100.1.1 UTF8String ops_1\n"
            "2.5.4.5 PrintableString 0042\n"
            "1.2.840.113549.1.9.1 IA5String pki@example.com\n");
}

TEST(NameInterop, ReadsNamesWrittenByPythonCryptography) {
  TempDir dir;
  write_file(dir / "name.py",
             "from cryptography import x509\n"
             "from cryptography.x509.oid import NameOID as N\n"
             "from cryptography.x509.name import _ASN1Type as T\n"
             "A = x509.NameAttribute\n"
             "R = lambda *a: x509.RelativeDistinguishedName(a)\n"
             "name = x509.Name([\n"
             "    R(A(N.DOMAIN_COMPONENT, 'corp')), R(A(N.COUNTRY_NAME, 'DE')),\n"
             "    R(A(N.ORGANIZATIONAL_UNIT_NAME, 'Ops', T.BMPString)),\n"
             "    R(A(N.COMMON_NAME, 'first')), R(A(N.TITLE, 'Officer')),\n"
             "    R(A(N.COMMON_NAME, 'second \\u00fc', T.UTF8String), A(N.USER_ID, 'u7')),\n"
             "    R(A(N.EMAIL_ADDRESS, 'a@corp.example')),\n"
             "])\n"
             "print(name.public_bytes().hex())\n");
  auto result = run({"/usr/bin/python3", (dir / "name.py").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // Only the first output line is hex; cutting at the newline drops the line end that print adds.
  const Bytes der = from_hex(result.out.substr(0, result.out.find('\n')));
  auto parsed = RdnSequence::from_der(der);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Encoding the parsed sequence again must give back Python's bytes exactly, the BMPString and
  // the multi-valued RDN included.
  EXPECT_EQ(parsed->to_der(), der);
  auto record = DistinguishedName::from_x509_name(*parsed);
  ASSERT_TRUE(record) << record.error().message();
  // The expected record has no organizational unit, no title and no first common name, and its
  // common name is the second one. EXPECT_EQ requires the conversion to give exactly these fields.
  DistinguishedName expected;
  expected.domain_components = {"corp"};
  expected.country = "DE";
  expected.common_name = "second \xc3\xbc";
  expected.user_id = "u7";
  expected.email = "a@corp.example";
  EXPECT_EQ(*record, expected);
}

TEST(TimeInterop, YearTwoThousandFiftySwitchesTheTimeType) {
  // The first case lies on the 2050 boundary, where RFC 5280 moves from UTCTime to
  // GeneralizedTime, so both tools must read each form. Its 999 ms fraction does not appear in the
  // expected output, because both tools print whole seconds here. The second case spans from 1970
  // to the largest four-digit year.
  struct Case {
    Validity validity;
    std::string openssl;
    std::string python;
  } cases[] = {
      {{at(2049, 12, 31, 23, 59, 59, 999'000'000), at(2050, 1, 1, 0, 0, 0)},
       "notBefore=Dec 31 23:59:59 2049 GMT\nnotAfter=Jan  1 00:00:00 2050 GMT\n",
       "2049-12-31 23:59:59 2050-01-01 00:00:00\n"},
      {{at(1970, 1, 1, 0, 0, 0), at(9999, 12, 31, 23, 59, 59, 999'999'999)},
       "notBefore=Jan  1 00:00:00 1970 GMT\nnotAfter=Dec 31 23:59:59 9999 GMT\n",
       "1970-01-01 00:00:00 9999-12-31 23:59:59\n"},
  };
  TempDir dir;
  // A name with only the common name "t"; names are not under test here.
  const Bytes name = *NameBuilder("t").build().to_der();
  for (const auto& c : cases) {
    const Bytes cert = test_certificate(name, *SerialNumber(Bytes{0x01}).to_der(), c.validity);
    EXPECT_EQ(openssl_print(cert, {"-dates"}), c.openssl);
    EXPECT_EQ(python_print(dir, cert, "print(cert.not_valid_before, cert.not_valid_after)\n"), c.python);
  }
}

TEST(SerialInterop, RandomSerialsArePositiveTwentyByteIntegers) {
  TempDir dir;
  const Bytes name = *NameBuilder("t").build().to_der();
  for (int i = 0; i < 8; ++i) {
    auto serial = SerialNumber::random();
    ASSERT_TRUE(serial);
    // Each of the eight rounds draws a fresh random serial and checks it with both tools.
    const Bytes cert = test_certificate(name, *serial->to_der(), *Validity::days_from_now(1));
    // OpenSSL prints the magnitude without leading zero bytes.
    std::string hex = to_hex(serial->bytes());
    while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
    // OpenSSL prints uppercase hex. Example: bytes 00 3a ... give "003a...", which is trimmed to
    // "3a..." and expected as "serial=3A...". The trim stops once two digits are left.
    for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(openssl_print(cert, {"-serial"}), "serial=" + hex + "\n");
    // Python checks that the integer is positive, fits in 159 bits, and that 20 big-endian bytes
    // give back serial->bytes(). So bytes() must be exactly 20 bytes, leading zeros kept.
    EXPECT_EQ(python_print(dir, cert,
                           "n = cert.serial_number\n"
                           "print(n > 0, n.bit_length() <= 159, n.to_bytes(20, 'big').hex())\n"),
              "True True " + to_hex(serial->bytes()) + "\n");
  }
}

}  // namespace
}  // namespace grelk::core
