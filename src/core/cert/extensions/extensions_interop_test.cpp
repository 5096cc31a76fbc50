// test-labels: interop
// The encoders' output read back by tools nobody here wrote: openssl's
// asn1parse for every value, and openssl x509 and python3-cryptography for
// a certificate carrying all of them.

#include <gtest/gtest.h>

#include <numeric>
#include <regex>

#include "core/cert/extensions/alt_name.h"
#include "core/cert/extensions/basic_constraints.h"
#include "core/cert/extensions/cms_content_constraints.h"
#include "core/cert/extensions/crl_distribution.h"
#include "core/cert/extensions/extended_key_usage.h"
#include "core/cert/extensions/info_access.h"
#include "core/cert/extensions/issuance_info.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/cert/extensions/key_usage.h"
#include "core/cert/extensions/name_constraints.h"
#include "core/cert/extensions/no_rev_avail.h"
#include "core/cert/extensions/policies.h"
#include "core/cert/extensions/qc_statements.h"
#include "core/cert/extensions/sct.h"
#include "core/cert/extensions/smime_capabilities.h"
#include "core/cert/extensions/tls_feature.h"
#include "core/der/writer.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::run;
using grelk::testing::run_openssl;
using grelk::testing::TempDir;
using grelk::testing::to_hex;
using grelk::testing::write_file;

// One extension as it goes into the certificate: its dotted OID, whether it is marked critical,
// and the value bytes that certificate_with wraps in an OCTET STRING.
struct Extension {
  std::string_view oid;
  bool critical;
  Bytes value;
};

// Unwraps an encoder result for the sample list. A failure is recorded as a test failure with its
// message and yields empty bytes, so the remaining extensions are still built and checked. The
// streamed message is evaluated only when the expectation fails, so error() is never read on
// success.
template <typename T>
Bytes ok(Result<T, Error> result) {
  EXPECT_TRUE(result) << result.error().message();
  return result ? std::move(*result) : Bytes{};
}

// Mixes every kind of name the alternative-name encoder takes. The expectations below show what
// readers get back. The upper-case DNS label comes back lower-cased, and the non-ASCII label and
// the e-mail domain come back in their xn-- form. The e-mail local part keeps its case, and the
// SMTP UTF-8 mailbox stays UTF-8 inside an otherName.
SubjectAltName sample_alt_name() {
  SubjectAltName san;
  san.dns_names = {"*.Example.com", "B\xC3\xBC" "cher.example"};
  // One address of each family: 4 bytes for IPv4 and 16 for IPv6. The readers print the IPv6
  // address as 2001:DB8:0:0:0:0:0:1 and 2001:db8::1.
  san.ip_addresses = {Ipv4Address{192, 0, 2, 1},
                      Ipv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  san.email_addresses = {"Alice@B\xC3\xBC" "cher.example"};
  san.smtp_utf8_mailboxes = {"j\xC3\xB6rg@example.com"};
  san.uris = {"https://www.example.com/x?y=1"};
  san.registered_ids = {"1.2.3.4"};
  return san;
}

Sct sample_sct() {
  Sct sct;
  // iota fills the log ID with 0, 1, 2 and so on, so both readers' output can be checked by its
  // first bytes, 00:01:02:03.
  std::iota(sct.log_id.begin(), sct.log_id.end(), std::uint8_t{0});
  // Milliseconds since the epoch. The python script converts the datetime it reads back to an
  // integer count of milliseconds, which must match this value.
  sct.timestamp = 1'700'000'000'123;
  // Both readers report this signature as ECDSA with SHA-256 and echo these signature bytes
  // unchanged.
  sct.signature = {DigitallySigned::kEcdsa, from_hex("3006020101020102")};
  return sct;
}

// Every extension once (SAN and IAN, CRL DP and freshest CRL, noRevAvail and
// OCSP no-check share encoders), with values that exercise their parts.
std::vector<Extension> sample_extensions() {
  // The notice reference carries notice number 128 alongside 1. Since 0x80 has its top bit set,
  // its INTEGER needs a leading zero octet, and both numbers must still read back as 1, 128.
  UserNotice notice{NoticeReference{"Example Org", {1, 128}}, std::string("Test notice")};
  // Two policies: the first has a CPS pointer and the user notice, the second has no qualifiers.
  // openssl prints the second as X509v3 Any Policy, and both readers list the two in this order.
  CertificatePolicies policies{{{"1.3.6.1.4.1.32473.1.1.0", {Cps{"http://x.example/cps"}, notice}},
                                {"2.5.29.32.0", {}}},
                               {}};
  // The directory name is written with stray spaces around one value. The readers show "O =
  // Example Org" and "O=Example Org", so the spaces around that value are not kept.
  NameConstraints constraints{.permitted_dns = {".example.com", "example.org"},
                              .excluded_dns = {"bad.example.com"},
                              .permitted_directory_names = {"C=DE, O= Example Org , CN=Test CA, L=Berlin"}};
  // The order of this list fixes the order of the lines the python test expects. Path length 200,
  // skip count 128 and notice number 128 all need a leading zero INTEGER octet. The same
  // NoRevAvail bytes serve both noRevAvail and OCSP no-check; python recognises only the second
  // and prints raw for the first.
  return {
      {BasicConstraints::kOid, true, BasicConstraints{true, 200}.to_der()},
      {KeyUsage::kOid, true, KeyUsage{0x0061}.to_der()},
      {ExtendedKeyUsage::kOid, false,
       ok(ExtendedKeyUsage{{std::string(ExtendedKeyUsage::kServerAuth), std::string(ExtendedKeyUsage::kClientAuth)}}
              .to_der())},
      {SubjectKeyIdentifier::kOid, false, SubjectKeyIdentifier::from_public_key(as_bytes("key")).to_der()},
      {AuthorityKeyIdentifier::kOid, false, AuthorityKeyIdentifier{from_hex("01020304")}.to_der()},
      {SubjectAltName::kOid, false, ok(sample_alt_name().to_der())},
      {SubjectAltName::kIssuerAltNameOid, false, ok(SubjectAltName{.dns_names = {"issuer.example"}}.to_der())},
      {CrlDistributionPoints::kOid, false, ok(CrlDistributionPoints{{"http://crl.example/a.crl", "ldap://x"}}.to_der())},
      {CrlDistributionPoints::kFreshestCrlOid, false, ok(CrlDistributionPoints::with_url("http://crl.example/d.crl").to_der())},
      {AuthorityInfoAccess::kOid, false,
       ok(AuthorityInfoAccess{{"http://ocsp.example"}, {"http://ca.example/ca.crt"}}.to_der())},
      {SubjectInformationAccess::kOid, false,
       ok(SubjectInformationAccess{{"http://repo.example"}, {"http://tsa.example"}}.to_der())},
      {CertificatePolicies::kOid, false, ok(policies.to_der())},
      {GrelkIssuanceInfo::kOid, false, ok(GrelkIssuanceInfo::create("root \"main\"").to_der())},
      {NoRevAvail::kOid, true, NoRevAvail::to_der()},
      {NoRevAvail::kOcspNoCheckOid, false, NoRevAvail::to_der()},
      {TlsFeature::kOid, false, TlsFeature{{5, 17}}.to_der()},
      {InhibitAnyPolicy::kOid, true, InhibitAnyPolicy{128}.to_der()},
      {PolicyMappings::kOid, true, ok(PolicyMappings{{{"1.2.3", "1.2.4"}}}.to_der())},
      {NameConstraints::kOid, true, ok(constraints.to_der())},
      {PolicyConstraints::kOid, true, PolicyConstraints{0, 1}.to_der()},
      {SctList::kOid, false, ok(SctList{{sample_sct(), sample_sct()}}.to_der())},
      {CmsContentConstraints::kOid, false,
       ok(CmsContentConstraints{{{"1.2.840.113549.1.7.1", true}, {"1.2.840.113549.1.7.2", false}}}.to_der())},
      {QcStatements::kOid, false,
       ok(QcStatements{{{"0.4.0.1862.1.1", std::nullopt}, {"0.4.0.1862.1.6", from_hex("3009060704008e46010601")}}}
              .to_der())},
      {SmimeCapabilities::kOid, false,
       SmimeCapabilities{{from_hex("060960864801650304012a"), from_hex("06082a864886f70d030202020080")}}.to_der()},
  };
}

// A certificate around the extensions, just enough for parsers to read; its
// signature is not a real one and nothing verifies it.
Bytes certificate_with(const std::vector<Extension>& extensions) {
  // Each Extension becomes SEQUENCE { OID, BOOLEAN TRUE only when critical, OCTET STRING holding
  // the value }. A non-critical extension leaves the BOOLEAN out entirely, because DER omits a
  // field that holds its default value.
  Bytes list;
  for (const auto& extension : extensions) {
    Bytes content = der::oid_literal(extension.oid);
    if (extension.critical) append(content, der::boolean(true));
    append(content, der::octet_string(extension.value));
    append(list, der::tlv(der::tag::kSequence, content));
  }
  Bytes name = der::sequence({der::constructed(
      der::tag::kSet, {der::sequence({der::oid_literal("2.5.4.3"), der::tlv(der::tag::kUtf8String, as_bytes("Extension Test"))})})});
  // The Ed25519 algorithm identifier with no parameters. It serves as the signature algorithm in
  // the TBS part, in the public key and in the outer certificate.
  Bytes ed25519 = der::sequence({der::oid_literal("1.3.101.112")});
  // The key has the 32-byte length of an Ed25519 public key, with every byte 0x42.
  Bytes spki = der::sequence({ed25519, der::bit_string(Bytes(32, 0x42))});
  Bytes validity = der::sequence({der::tlv(der::tag::kUtcTime, as_bytes("250101000000Z")),
                                  der::tlv(der::tag::kUtcTime, as_bytes("350101000000Z"))});
  // The TBSCertificate fields in their fixed order. They are an explicit [0] version holding
  // INTEGER 2 (meaning v3, the version that carries extensions) and serial 1. Then come the
  // signature algorithm, issuer, validity, subject and public key. Last is the explicit [3] tag
  // wrapping the SEQUENCE of extensions.
  Bytes tbs = der::sequence({der::constructed(der::tag::context(0, true), {der::integer(2)}), der::integer(1), ed25519,
                             name, validity, name, spki,
                             der::constructed(der::tag::context(3, true), {der::tlv(der::tag::kSequence, list)})});
  // The outer signature is 64 zero bytes, the length of an Ed25519 signature.
  return der::sequence({tbs, ed25519, der::bit_string(Bytes(64, 0))});
}

TEST(ExtensionsInterop, EveryValueParsesWithAsn1parse) {
  // Matches asn1parse's first output line, the element at offset 0 and depth 0. It captures that
  // element's header length (hl) and content length (l).
  std::regex first_line(R"(^\s*0:d=0\s+hl=(\d+) l=\s*(\d+) )");
  for (const auto& extension : sample_extensions()) {
    auto result = run_openssl({"asn1parse", "-inform", "DER"}, extension.value);
    EXPECT_EQ(result.status, 0) << extension.oid << ": " << result.err;
    EXPECT_EQ(result.out.find("Error"), std::string::npos) << extension.oid << ": " << result.out;
    // The outermost element spans the whole value: no trailing bytes.
    std::smatch match;
    // ASSERT ends the whole test at the first value whose output has no such line, so the
    // remaining extensions are not checked.
    ASSERT_TRUE(std::regex_search(result.out, match, first_line)) << extension.oid << ": " << result.out;
    // For example, a value starting 30 81 d4 has hl=3 and l=212, so it must be exactly 215 bytes
    // long.
    EXPECT_EQ(std::stoul(match[1]) + std::stoul(match[2]), extension.value.size()) << extension.oid;
  }
}

TEST(ExtensionsInterop, IssuanceInformationIsAUtf8StringOfJson) {
  // asn1parse prints a UTF8String's content after its type name, so the JSON can be searched for
  // as plain text.
  auto result = run_openssl({"asn1parse", "-inform", "DER"}, *GrelkIssuanceInfo::create("root").to_der());
  EXPECT_NE(result.out.find(R"(UTF8STRING        :{"software":"GRELK","version":"0.3.0-beta.9","build":")"),
            std::string::npos)
      << result.out;
  // Only the fixed start of the JSON and its tail are matched. The rest of the build value between
  // them goes unchecked, and the CA id given to create must come last.
  EXPECT_NE(result.out.find(R"(+00:00","ca_id":"root"})"), std::string::npos) << result.out;
}

TEST(ExtensionsInterop, OpensslReadsEveryStandardExtension) {
  // openssl's -text output is checked by substrings in any order. Each substring is one line or a
  // run of lines carrying openssl's own indentation, and the SCT is matched only up to the first
  // bytes of its log ID.
  auto result = run_openssl({"x509", "-inform", "DER", "-noout", "-text"}, certificate_with(sample_extensions()));
  ASSERT_EQ(result.status, 0) << result.err;
  const char* expected[] = {
      "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:200",
      "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign",
      "TLS Web Server Authentication, TLS Web Client Authentication",
      "DNS:*.example.com, DNS:xn--bcher-kva.example, IP Address:192.0.2.1, IP Address:2001:DB8:0:0:0:0:0:1, "
      "email:Alice@xn--bcher-kva.example, othername: SmtpUTF8Mailbox::j\xC3\xB6rg@example.com, "
      "URI:https://www.example.com/x?y=1, Registered ID:1.2.3.4",
      "X509v3 Issuer Alternative Name: \n                DNS:issuer.example",
      "Full Name:\n                  URI:http://crl.example/a.crl",
      "Full Name:\n                  URI:ldap://x",
      "OCSP - URI:http://ocsp.example\n                CA Issuers - URI:http://ca.example/ca.crt",
      "CA Repository - URI:http://repo.example\n                AD Time Stamping - URI:http://tsa.example",
      "Policy: 1.3.6.1.4.1.32473.1.1.0\n                  CPS: http://x.example/cps\n                  User Notice:\n"
      "                    Organization: Example Org\n                    Numbers: 1, 128\n"
      "                    Explicit Text: Test notice\n                Policy: X509v3 Any Policy",
      "TLS Feature: \n                status_request, status_request_v2",
      "X509v3 Inhibit Any Policy: critical\n                128",
      "X509v3 Policy Mappings: critical\n                1.2.3:1.2.4",
      "Permitted:\n                  DNS:.example.com\n                  DNS:example.org\n"
      "                  DirName:C = DE, O = Example Org, CN = Test CA\n"
      "                Excluded:\n                  DNS:bad.example.com",
      "X509v3 Policy Constraints: critical\n                Require Explicit Policy:0, Inhibit Policy Mapping:1",
      "OCSP No Check: \n",
      "Signed Certificate Timestamp:\n                    Version   : v1 (0x0)\n                    Log ID    : "
      "00:01:02:03",
  };
  // Each miss prints the text that was looked for together with the full output.
  for (const char* text : expected) EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  // A value that openssl could not decode would show as <Parse Error>, and none may appear.
  EXPECT_EQ(result.out.find("<Parse Error>"), std::string::npos) << result.out;
}

// The script prints one line per extension: the dotted OID, the critical flag, then the fields
// python's cryptography decoded, or "raw" for an extension it has no class for. The whole output
// is compared exactly, so the count, the order and each field are all pinned.
TEST(ExtensionsInterop, PythonCryptographyReadsTheValuesBack) {
  TempDir dir;
  // The certificate goes through a file, whose path is passed to the script as argv[1].
  auto path = dir / "cert.der";
  write_file(path, certificate_with(sample_extensions()));
  const char* script = R"PY(
import sys
from cryptography import x509
cert = x509.load_der_x509_certificate(open(sys.argv[1], "rb").read())
def name(n):
    if isinstance(n, x509.DirectoryName): return "dir:" + n.value.rfc4514_string()
    if isinstance(n, x509.OtherName): return "other:" + n.type_id.dotted_string + ":" + n.value.hex()
    if isinstance(n, x509.RegisteredID): return "rid:" + n.value.dotted_string
    return type(n).__name__ + ":" + str(n.value)
for ext in cert.extensions:
    v = ext.value
    out = [ext.oid.dotted_string, str(ext.critical)]
    if isinstance(v, x509.BasicConstraints): out += [str(v.ca), str(v.path_length)]
    elif isinstance(v, x509.KeyUsage): out += [str(v.digital_signature), str(v.key_cert_sign), str(v.crl_sign), str(v.key_encipherment)]
    elif isinstance(v, x509.ExtendedKeyUsage): out += [o.dotted_string for o in v]
    elif isinstance(v, x509.SubjectKeyIdentifier): out += [v.digest.hex()]
    elif isinstance(v, x509.AuthorityKeyIdentifier): out += [v.key_identifier.hex(), str(v.authority_cert_issuer)]
    elif isinstance(v, (x509.SubjectAlternativeName, x509.IssuerAlternativeName)): out += [name(n) for n in v]
    elif isinstance(v, (x509.CRLDistributionPoints, x509.FreshestCRL)):
        out += [";".join(name(n) for n in dp.full_name) + "/" + str(dp.reasons) + "/" + str(dp.crl_issuer) for dp in v]
    elif isinstance(v, (x509.AuthorityInformationAccess, x509.SubjectInformationAccess)):
        out += [d.access_method.dotted_string + "=" + name(d.access_location) for d in v]
    elif isinstance(v, x509.CertificatePolicies):
        for p in v:
            out.append(p.policy_identifier.dotted_string)
            for q in p.policy_qualifiers or []:
                if isinstance(q, str): out.append("cps=" + q)
                else: out.append("notice=%s/%s/%s" % (q.notice_reference.organization, q.notice_reference.notice_numbers, q.explicit_text))
    elif isinstance(v, x509.TLSFeature): out += [str(f.value) for f in v]
    elif isinstance(v, x509.InhibitAnyPolicy): out += [str(v.skip_certs)]
    elif isinstance(v, x509.NameConstraints):
        out += ["+" + name(n) for n in v.permitted_subtrees or []] + ["-" + name(n) for n in v.excluded_subtrees or []]
    elif isinstance(v, x509.PolicyConstraints): out += [str(v.require_explicit_policy), str(v.inhibit_policy_mapping)]
    elif isinstance(v, x509.PrecertificateSignedCertificateTimestamps):
        for s in v: out.append("%s/%s/%s/%s/%s/%s" % (s.version.name, s.log_id.hex()[:8], int(s.timestamp.timestamp() * 1000), s.signature_hash_algorithm.name, s.signature_algorithm.name, s.signature.hex()))
    elif isinstance(v, x509.OCSPNoCheck): out.append("nocheck")
    elif isinstance(v, x509.UnrecognizedExtension): out.append("raw")
    print(" ".join(out))
)PY";
  auto result = run({"/usr/bin/python3", "-c", script, path.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The subject key ID comes from the same call as in sample_extensions, so its digest is not
  // written out here.
  std::string ski = to_hex(SubjectKeyIdentifier::from_public_key(as_bytes("key")).id);
  // Each distribution point shows reasons and crl_issuer as None, because only the full name is
  // written. The otherName value is 0c 11 followed by the mailbox: 0x11 = 17 is the mailbox's
  // UTF-8 byte length, with ö taking two bytes.
  std::string expected =
      "2.5.29.19 True True 200\n"
      "2.5.29.15 True True True True False\n"
      "2.5.29.37 False 1.3.6.1.5.5.7.3.1 1.3.6.1.5.5.7.3.2\n"
      "2.5.29.14 False " + ski + "\n"
      "2.5.29.35 False 01020304 None\n"
      "2.5.29.17 False DNSName:*.example.com DNSName:xn--bcher-kva.example IPAddress:192.0.2.1 "
      "IPAddress:2001:db8::1 RFC822Name:Alice@xn--bcher-kva.example other:1.3.6.1.5.5.7.8.9:" +
      to_hex(from_hex("0c11") ) + to_hex(as_bytes("j\xC3\xB6rg@example.com")) +
      " UniformResourceIdentifier:https://www.example.com/x?y=1 rid:1.2.3.4\n"
      "2.5.29.18 False DNSName:issuer.example\n"
      "2.5.29.31 False UniformResourceIdentifier:http://crl.example/a.crl/None/None "
      "UniformResourceIdentifier:ldap://x/None/None\n"
      "2.5.29.46 False UniformResourceIdentifier:http://crl.example/d.crl/None/None\n"
      "1.3.6.1.5.5.7.1.1 False 1.3.6.1.5.5.7.48.1=UniformResourceIdentifier:http://ocsp.example "
      "1.3.6.1.5.5.7.48.2=UniformResourceIdentifier:http://ca.example/ca.crt\n"
      "1.3.6.1.5.5.7.1.11 False 1.3.6.1.5.5.7.48.5=UniformResourceIdentifier:http://repo.example "
      "1.3.6.1.5.5.7.48.3=UniformResourceIdentifier:http://tsa.example\n"
      "2.5.29.32 False 1.3.6.1.4.1.32473.1.1.0 cps=http://x.example/cps notice=Example Org/[1, 128]/Test notice "
      "2.5.29.32.0\n"
      "1.3.6.1.4.1.32473.1.2.4 False raw\n"
      "2.5.29.56 True raw\n"
      "1.3.6.1.5.5.7.48.1.5 False nocheck\n"
      "1.3.6.1.5.5.7.1.24 False 5 17\n"
      "2.5.29.54 True 128\n"
      "2.5.29.33 True raw\n"
      "2.5.29.30 True +DNSName:.example.com +DNSName:example.org +dir:CN=Test CA,O=Example Org,C=DE "
      "-DNSName:bad.example.com\n"
      "2.5.29.36 True 0 1\n"
      "1.3.6.1.4.1.11129.2.4.2 False v1/00010203/1700000000123/sha256/ECDSA/3006020101020102 "
      "v1/00010203/1700000000123/sha256/ECDSA/3006020101020102\n"
      "1.3.6.1.5.5.7.1.18 False raw\n"
      "1.3.6.1.5.5.7.1.3 False raw\n"
      "1.2.840.113549.1.9.15 False raw\n";
  // Both SCT lines are identical, since both SCTs come from sample_sct.
  EXPECT_EQ(result.out, expected);
}

}  // namespace
}  // namespace grelk::core
