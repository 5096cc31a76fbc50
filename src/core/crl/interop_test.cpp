// test-labels: interop
// Signed CRLs read by tools nobody here wrote. For a CA of each key kind the
// CA certificate and two leaves are made by the openssl command line from our
// exported key; our CRL names the CA by its certificate's subject bytes and
// subjectKeyIdentifier, as CRL generation does.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>

#include "core/algo/key_pair.h"
#include "core/crl/builder.h"
#include "core/ossl.h"
#include "testing/testing.h"

namespace grelk::core::crl {
namespace {

using grelk::testing::from_hex;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::to_hex;
using grelk::testing::write_file;

// Serial of the revoked leaf: its top bit is set, so the INTEGER content
// starts with 00.
constexpr const char* kRevokedSerial = "8a5c0ffee1d2c3b4a5968778695a4b3c2d1e0f01";
constexpr const char* kValidSerial = "1f00000000000000000000000000000000000002";

std::string combined(const grelk::testing::CommandResult& r) { return r.out + r.err; }

void must_run(const std::vector<std::string>& argv) {
  auto result = run(argv);
  ASSERT_EQ(result.status, 0) << argv[0] << " " << argv[1] << ": " << result.err;
}

UtcDateTime plus(UtcDateTime t, std::int64_t seconds) {
  t.seconds += seconds;
  return t;
}

// A CA of one kind: our key, and its certificate made by openssl.
struct Ca {
  std::optional<KeyPair> key;
  std::filesystem::path dir;
  Bytes subject;  // DER Name of the certificate's subject
  Bytes ski;      // its subjectKeyIdentifier
};

class CrlInterop : public ::testing::TestWithParam<AlgorithmId> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // One leaf key and request serve every CA.
    must_run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", (*dir_ / "leaf.key").string(), "-subj", "/CN=leaf", "-out", (*dir_ / "leaf.csr").string()});
  }
  static void TearDownTestSuite() {
    cas_.clear();
    delete dir_;
    dir_ = nullptr;
  }

  // Keys are made once per kind and program: RSA-4096 is slow.
  static Ca& ca(AlgorithmId id) {
    auto found = cas_.find(id);
    if (found != cas_.end()) return found->second;
    Ca& ca = cas_[id];
    ca.dir = *dir_ / std::string(state_text(id));
    std::filesystem::create_directories(ca.dir);
    auto key = KeyPair::generate(id);
    EXPECT_TRUE(key) << key.error().message();
    ca.key.emplace(std::move(*key));

    // OpenSSL 3.0 reads only the v1 Ed25519 PKCS#8; ours carries the public
    // key (v2), so the command line gets the seed alone.
    auto der = ca.key->private_key_der();
    EXPECT_TRUE(der);
    std::string pem_text;
    if (id == AlgorithmId::Ed25519) {
      Bytes v1 = from_hex("302e020100300506032b657004220420");
      append(v1, der->view().subspan(16, 32));
      pem_text = "-----BEGIN PRIVATE KEY-----\n" + base64_encode(v1) + "\n-----END PRIVATE KEY-----\n";
    } else {
      auto pem = ca.key->private_key_pem();
      EXPECT_TRUE(pem);
      pem_text.assign(pem->data(), pem->size());
    }
    write_file(ca.dir / "ca.key", pem_text);
    must_run({"openssl", "req", "-x509", "-new", "-key", (ca.dir / "ca.key").string(), "-subj",
              "/C=DE/O=Grelk Test/CN=CA " + std::string(display_name(id)), "-days", "30", "-out",
              (ca.dir / "ca.crt").string()});
    for (const auto& [name, serial] : {std::pair{"revoked", kRevokedSerial}, std::pair{"valid", kValidSerial}}) {
      must_run({"openssl", "x509", "-req", "-in", (*dir_ / "leaf.csr").string(), "-CA", (ca.dir / "ca.crt").string(),
                "-CAkey", (ca.dir / "ca.key").string(), "-set_serial", std::string("0x") + serial, "-days", "10",
                "-out", (ca.dir / (std::string(name) + ".crt")).string()});
    }

    ossl::Bio bio(BIO_new_file((ca.dir / "ca.crt").c_str(), "r"));
    ossl::X509Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(cert);
    unsigned char* name = nullptr;
    int length = i2d_X509_NAME(X509_get_subject_name(cert.get()), &name);
    ca.subject.assign(name, name + length);
    OPENSSL_free(name);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    EXPECT_NE(ski, nullptr);
    ca.ski.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    return ca;
  }

  static CrlBuilder builder_for(const Ca& ca) {
    CrlBuilder b;
    b.issuer = ca.subject;
    b.authority_key_id = ca.ski;
    b.crl_number = 1;
    b.this_update = plus(UtcDateTime::now(), -60);
    b.next_update = plus(b.this_update, 86'400);
    return b;
  }

  // Validates, signs with the CA key and writes the PEM; the path.
  static std::string write_crl(const Ca& ca, const CrlBuilder& b, const std::string& name) {
    EXPECT_TRUE(b.validate());
    auto der = b.sign(ca.key->algorithm());
    EXPECT_TRUE(der) << der.error().message();
    const auto path = ca.dir / name;
    write_file(path, crl_pem(*der));
    write_file(path.string() + ".der", *der);
    return path.string();
  }

  static TempDir* dir_;
  static std::map<AlgorithmId, Ca> cas_;
};

TempDir* CrlInterop::dir_ = nullptr;
std::map<AlgorithmId, Ca> CrlInterop::cas_;

TEST_P(CrlInterop, OpensslChecksSignatureAndRevocation) {
  const Ca& authority = ca(GetParam());
  const std::string ca_crt = (authority.dir / "ca.crt").string();

  CrlBuilder b = builder_for(authority);
  b.entries.push_back({from_hex(std::string("00") + kRevokedSerial), plus(b.this_update, -3600),
                       ReasonCode::KeyCompromise, *UtcDateTime::from_civil({2024, 1, 2, 3, 4, 5, 0}), std::nullopt});
  b.entries.push_back(
      {from_hex("0100"), plus(b.this_update, -7200), ReasonCode::Superseded, std::nullopt, std::nullopt});
  const std::string crl = write_crl(authority, b, "crl.pem");

  auto checked = run({"openssl", "crl", "-in", crl, "-CAfile", ca_crt, "-noout"});
  EXPECT_EQ(checked.status, 0) << combined(checked);
  EXPECT_NE(combined(checked).find("verify OK"), std::string::npos) << combined(checked);
  auto checked_der = run({"openssl", "crl", "-inform", "DER", "-in", crl + ".der", "-CAfile", ca_crt, "-noout"});
  EXPECT_NE(combined(checked_der).find("verify OK"), std::string::npos) << combined(checked_der);

  auto revoked = run({"openssl", "verify", "-crl_check", "-CAfile", ca_crt, "-CRLfile", crl,
                      (authority.dir / "revoked.crt").string()});
  EXPECT_NE(revoked.status, 0);
  EXPECT_NE(combined(revoked).find("certificate revoked"), std::string::npos) << combined(revoked);
  auto valid = run({"openssl", "verify", "-crl_check", "-CAfile", ca_crt, "-CRLfile", crl,
                    (authority.dir / "valid.crt").string()});
  EXPECT_EQ(valid.status, 0) << combined(valid);
  EXPECT_NE(valid.out.find(": OK"), std::string::npos) << combined(valid);

  auto text = run({"openssl", "crl", "-in", crl, "-text", "-noout"});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* expected : {"Version 2 (0x1)", "X509v3 CRL Number: \n                1",
                               "Serial Number: 8A5C0FFEE1D2C3B4A5968778695A4B3C2D1E0F01", "Key Compromise",
                               "Invalidity Date: \n                Jan  2 03:04:05 2024 GMT",
                               "Serial Number: 0100", "Superseded"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }

  // With no entry the list is left out, and the signature still holds.
  const std::string empty = write_crl(authority, builder_for(authority), "empty.pem");
  auto empty_checked = run({"openssl", "crl", "-in", empty, "-CAfile", ca_crt, "-noout", "-text"});
  EXPECT_NE(combined(empty_checked).find("verify OK"), std::string::npos) << combined(empty_checked);
  EXPECT_NE(empty_checked.out.find("No Revoked Certificates."), std::string::npos) << empty_checked.out;
  auto empty_verify = run({"openssl", "verify", "-crl_check", "-CAfile", ca_crt, "-CRLfile", empty,
                           (authority.dir / "revoked.crt").string()});
  EXPECT_EQ(empty_verify.status, 0) << combined(empty_verify);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, CrlInterop, ::testing::ValuesIn(kAllAlgorithms),
                         [](const auto& info) { return std::string(debug_name(info.param)); });

// Every optional part at once, read by python3-cryptography, which parses
// each extension strictly.
TEST_F(CrlInterop, EveryExtensionReadsBackInPython) {
  const Ca& authority = ca(AlgorithmId::EcdsaP256);
  CrlBuilder b = builder_for(authority);
  b.previous_crl_number = 41;
  b.crl_number = 42;
  b.authority_key_id.reset();  // derived from the key
  b.freshest_crl_url = "http://crl.example/delta.crl";
  b.indirect_crl = true;
  b.entries.push_back({from_hex("7f"), b.this_update, ReasonCode::AaCompromise,
                       *UtcDateTime::from_civil({2051, 6, 1, 0, 0, 0, 0}), authority.subject});
  b.entries.push_back({from_hex("0102"), b.this_update, std::nullopt, std::nullopt, std::nullopt});
  const std::string crl = write_crl(authority, b, "full.pem");
  const std::string script = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
crl = x509.load_pem_x509_crl(open(sys.argv[1], 'rb').read())
ca = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
print('signature', crl.is_signature_valid(ca.public_key()))
print('number', crl.extensions.get_extension_for_class(x509.CRLNumber).value.crl_number)
spki = ca.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
import hashlib
aki = crl.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value
print('aki', aki.key_identifier == hashlib.sha256(spki).digest()[:20], aki.authority_cert_issuer)
idp = crl.extensions.get_extension_for_class(x509.IssuingDistributionPoint)
print('idp', idp.critical, idp.value.only_contains_user_certs, idp.value.only_contains_ca_certs, idp.value.indirect_crl)
print('freshest', [n.value for p in crl.extensions.get_extension_for_class(x509.FreshestCRL).value for n in p.full_name])
for r in crl:
    print('entry', hex(r.serial_number), [(e.oid.dotted_string, e.critical) for e in r.extensions])
    for e in r.extensions:
        if isinstance(e.value, x509.CRLReason): print(' reason', e.value.reason.name)
        if isinstance(e.value, x509.InvalidityDate): print(' invalidity', e.value.invalidity_date.isoformat())
        if isinstance(e.value, x509.CertificateIssuer): print(' issuer', e.value[0].value.rfc4514_string())
)";
  auto result = run({"/usr/bin/python3", "-c", script, crl, (authority.dir / "ca.crt").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "signature True\n"
            "number 42\n"
            "aki True None\n"
            "idp True False False True\n"
            "freshest ['http://crl.example/delta.crl']\n"
            "entry 0x7f [('2.5.29.21', False), ('2.5.29.24', False), ('2.5.29.29', True)]\n"
            " reason aa_compromise\n"
            " invalidity 2051-06-01T00:00:00\n"
            " issuer CN=CA ECDSA P-256,O=Grelk Test,C=DE\n"
            "entry 0x102 []\n");
}

}  // namespace
}  // namespace grelk::core::crl
