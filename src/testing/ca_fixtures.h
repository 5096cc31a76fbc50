/*
 * Builds X.509 test material in code from the per-kind test keys. ca_builder and sign_ca make
 * self-signed CA certificates, load_ca turns one into a working authority, make_request builds
 * PKCS#10 requests and issue_leaf has a loaded CA sign end-entity certificates. signed_by,
 * extensions_of and extension_of read certificates back through OpenSSL directly, apart from the
 * builders, so that assertions check the encoded result.
 */
#pragma once
// Fixtures of the CA engine tests, built in code: CA certificates, requests
// and leaf certificates from the per-program test keys.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ca/authority.h"
#include "core/cert/builder.h"
#include "core/cert/csr.h"
#include "core/der/writer.h"
#include "core/ossl.h"
#include "testing/keys.h"

namespace grelk::core::ca_test {

using grelk::testing::test_key;

// The DER public key of the test key for `kind`. It serves as a certificate's key and as the key
// inside requests.
inline Bytes spki(AlgorithmId kind) { return test_key(kind).public_key_der().value(); }

// A self-signed CA certificate builder for the test key of `kind`; callers
// change what they need and sign with sign_ca().
inline CertificateBuilder ca_builder(AlgorithmId kind, const std::string& common_name) {
  // A CA profile: basic constraints with CA true and no path length, and key usage for signing
  // certificates and CRLs as well as digital signatures.
  return CertificateBuilder::create(NameBuilder(common_name).organization("Grelk Test").country("DE").build(),
                                    spki(kind), kind)
      .basic_constraints(true, std::nullopt)
      .key_usage(KeyUsage{KeyUsage::kDigitalSignature | KeyUsage::kKeyCertSign | KeyUsage::kCrlSign});
}

inline Certificate sign_ca(CertificateBuilder builder, AlgorithmId kind) {
  auto certificate = std::move(builder).build_and_sign(test_key(kind).algorithm());
  // gtest evaluates the streamed message only when the check fails, so error() is read only on a
  // failed result.
  EXPECT_TRUE(certificate) << certificate.error().message();
  return std::move(certificate).value();
}

inline CertificateAuthority load_ca(const Certificate& certificate, AlgorithmId kind,
                                    CaKind ca_kind = CaKind::Root, std::uint64_t counter = 0) {
  // The authority signs through a software signer over the same test key's private DER. `counter`
  // is handed on unchanged.
  auto ca = CertificateAuthority::load_with_signer(
      ca_kind, certificate.der(), Signer::software(test_key(kind).private_key_der().value(), kind), counter);
  EXPECT_TRUE(ca) << ca.error().message();
  return std::move(ca).value();
}

// A PKCS#10 request signed by the test key of `kind`.
inline Bytes make_request(AlgorithmId kind, ByteView subject_der, ByteView attributes = Bytes{0xa0, 0x00}) {
  // The CertificationRequestInfo holds version 0, the subject, the public key and the attributes.
  // The default attributes are an empty context tag [0], the bytes A0 00.
  const Bytes info = der::sequence({der::integer(0), subject_der, spki(kind), attributes});
  const Bytes signature = test_key(kind).sign(info).value();
  // The request is the info, the algorithm identifier for `kind` and the signature over the info's
  // DER as a BIT STRING.
  return der::sequence(
      {info, signature_algorithm_identifier(kind).value().to_der(), der::bit_string(signature)});
}

inline Bytes subject_der(const std::string& common_name) {
  return NameBuilder(common_name).organization("Grelk Test").build().to_der().value();
}

// An end-entity certificate signed by the CA, named the way the CA names
// what it issues.
inline Certificate issue_leaf(const CertificateAuthority& ca, AlgorithmId leaf_kind, const std::string& dns_name) {
  SubjectAltName san;
  san.dns_names = {dns_name};
  // The DNS name serves as the subject common name and as the only SAN entry. The issuer and the
  // authority key identifier come from the CA, and the CA's signer signs rather than a test key.
  auto leaf = CertificateBuilder::create(NameBuilder(dns_name).build(), spki(leaf_kind), leaf_kind)
                  .issuer_name(ca.certificate().subject().value())
                  .authority_key_identifier(ca.authority_key_identifier())
                  .basic_constraints(false, std::nullopt)
                  .key_usage(KeyUsage{KeyUsage::kDigitalSignature})
                  .extended_key_usage(ExtendedKeyUsage::tls_server())
                  .subject_alt_name(san)
                  .build_and_sign_with_signer(ca.signer());
  EXPECT_TRUE(leaf) << leaf.error().message();
  return std::move(leaf).value();
}

inline bool signed_by(const Certificate& certificate, ByteView public_key_info) {
  const unsigned char* cursor = public_key_info.data();
  // d2i_PUBKEY parses DER SubjectPublicKeyInfo. When parsing fails, the key is null and the
  // function returns false.
  ossl::Pkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(public_key_info.size())));
  // X509_verify returns 1 only for a valid signature, so both 0 and negative errors give false.
  return key && X509_verify(const_cast<X509*>(certificate.native()), key.get()) == 1;
}

struct SeenExtension {
  std::string oid;
  bool critical = false;
  Bytes value;
};

// The extensions of a certificate as OpenSSL reads them, in order.
inline std::vector<SeenExtension> extensions_of(const Certificate& certificate) {
  std::vector<SeenExtension> seen;
  for (int i = 0; i < X509_get_ext_count(certificate.native()); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate.native(), i);
    char oid[80];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(extension), 1);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    const unsigned char* bytes = ASN1_STRING_get0_data(data);
    // `value` holds the content inside the extension's OCTET STRING, not the OCTET STRING's own
    // encoding.
    seen.push_back({oid, X509_EXTENSION_get_critical(extension) == 1,
                    Bytes(bytes, bytes + ASN1_STRING_length(data))});
  }
  return seen;
}

// Returns the first extension with a matching OID and rereads all extensions on each call.
inline std::optional<SeenExtension> extension_of(const Certificate& certificate, std::string_view oid) {
  for (auto& extension : extensions_of(certificate)) {
    if (extension.oid == oid) return extension;
  }
  return std::nullopt;
}

}  // namespace grelk::core::ca_test
