// Building and signing one certificate per key kind: our builder (DER writer,
// our key kinds, OpenSSL parsing the result) beside OpenSSL's own X509_sign
// path for the same content, in the same run.
//
// Each iteration makes a fresh self-signed CA certificate: random serial,
// one-year validity, subject = issuer, basicConstraints (CA, critical),
// keyUsage (keyCertSign, cRLSign, critical), subject and authority key
// identifiers.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/cert/extensions/key_identifier.h"
#include "core/ossl.h"

namespace {

using grelk::Bytes;
using grelk::core::AlgorithmId;
using grelk::core::KeyPair;

constexpr std::array<AlgorithmId, 8> kKinds = {
    AlgorithmId::Ed25519, AlgorithmId::EcdsaP256,  AlgorithmId::EcdsaP384,  AlgorithmId::Rsa2048,
    AlgorithmId::Rsa3072, AlgorithmId::Rsa4096,    AlgorithmId::Rsa3072Pss, AlgorithmId::Rsa4096Pss,
};

// Setup and signing failures end the run at once rather than yielding a timing for a benchmark
// that did nothing.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_certs: %s\n", what.c_str());
  std::abort();
}

// Holds the same private key twice per kind: once as our `KeyPair` and once as an OpenSSL key read
// from that pair's PKCS#8 bytes. This way both benchmarks of a kind sign with identical key
// material.
struct Keys {
  std::map<AlgorithmId, KeyPair> ours;
  std::map<AlgorithmId, grelk::ossl::Pkey> theirs;
};

// One key per kind, generated once for the whole run: the PSS kinds reuse
// the RSA key of their size.
Keys& keys() {
  // The static lambda runs on the first `keys()` call. That call sits in each benchmark's setup
  // before its timing loop, so key generation, including RSA-4096, is never timed.
  static Keys keys = [] {
    Keys made;
    for (AlgorithmId kind : kKinds) {
      // The PSS kinds get the key of the RSA kind with the same modulus size; every other kind
      // maps to itself. A PSS kind only finds its base in `ours` because `kKinds` lists `Rsa3072`
      // and `Rsa4096` before `Rsa3072Pss` and `Rsa4096Pss`. Reordering them makes `at()` throw.
      AlgorithmId base = kind == AlgorithmId::Rsa3072Pss   ? AlgorithmId::Rsa3072
                         : kind == AlgorithmId::Rsa4096Pss ? AlgorithmId::Rsa4096
                                                           : kind;
      if (base == kind) {
        auto key = KeyPair::generate(kind);
        if (!key) die(key.error().message());
        made.ours.emplace(kind, std::move(key).value());
      } else {
        // Re-reads the base key's PKCS#8 DER under the PSS kind, so the PSS kind and its plain RSA
        // kind share one modulus.
        auto der = made.ours.at(base).private_key_der();
        auto key = KeyPair::from_pkcs8_der(der.value().view(), kind);
        if (!key) die(key.error().message());
        made.ours.emplace(kind, std::move(key).value());
      }
      auto der = made.ours.at(kind).private_key_der().value();
      grelk::ossl::Pkey pkey;
      if (kind == AlgorithmId::Ed25519) {
        // Our Ed25519 PKCS#8 is the v2 form, which OpenSSL 3.0 does not
        // read: take the seed from its CurvePrivateKey (04 20 + 32 bytes).
        const std::uint8_t marker[] = {0x04, 0x22, 0x04, 0x20};
        // If the marker is absent, `std::search` returns the end pointer. The bounds check then
        // fails and the run dies instead of reading past the buffer.
        const auto at = std::search(der.data(), der.data() + der.size(), std::begin(marker), std::end(marker));
        if (at + sizeof marker + 32 > der.data() + der.size()) die("Ed25519 seed not found");
        pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, at + sizeof marker, 32));
      } else {
        const unsigned char* cursor = der.data();
        pkey.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
      }
      // A null key here means OpenSSL rejected the DER or the raw seed.
      if (!pkey) die("OpenSSL cannot read the key: " + grelk::ossl::last_error());
      made.theirs.emplace(kind, std::move(pkey));
    }
    return made;
  }();
  return keys;
}

// Built once and reused by both benchmarks. `BM_OpenSsl` parses this name's DER, so both
// certificates carry the same subject and issuer bytes.
const grelk::core::DistinguishedName& subject() {
  static const auto name = grelk::core::NameBuilder("Bench Root CA").organization("Grelk Bench").country("DE").build();
  return name;
}

void BM_Ours(benchmark::State& state, AlgorithmId kind) {
  const KeyPair& key = keys().ours.at(kind);
  // The public key DER is fetched once, outside the timed loop, since both paths reuse it every
  // iteration.
  const Bytes public_key = key.public_key_der().value();
  for (auto _ : state) {
    auto certificate = grelk::core::CertificateBuilder::create(subject(), public_key, kind)
                           .basic_constraints(true, std::nullopt)
                           .key_usage(grelk::core::KeyUsage{grelk::core::KeyUsage::kKeyCertSign |
                                                            grelk::core::KeyUsage::kCrlSign})
                           .build_and_sign(key.algorithm());
    if (!certificate) die(certificate.error().message());
    // Touching the DER keeps the compiler from dropping the build and sign as unused work.
    benchmark::DoNotOptimize(certificate->der().data());
  }
}

// The same certificate through X509_new ... X509_sign.
void BM_OpenSsl(benchmark::State& state, AlgorithmId kind) {
  EVP_PKEY* pkey = keys().theirs.at(kind).get();
  // The key identifier is derived once from the same public key bytes our builder receives, so
  // only certificate assembly and signing fall inside the loop.
  const Bytes public_key = keys().ours.at(kind).public_key_der().value();
  const Bytes subject_der = subject().to_der().value();
  const Bytes key_id = grelk::core::SubjectKeyIdentifier::from_public_key(public_key).id;
  // Ed25519 signs the whole message and takes no separate digest, so `X509_sign` gets a null
  // `EVP_MD`. `EcdsaP384` and `Rsa3072` use SHA-384, and the others use SHA-256.
  const EVP_MD* digest = kind == AlgorithmId::Ed25519                                      ? nullptr
                         : kind == AlgorithmId::EcdsaP384 || kind == AlgorithmId::Rsa3072 ? EVP_sha384()
                                                                                          : EVP_sha256();
  const bool pss = kind == AlgorithmId::Rsa3072Pss || kind == AlgorithmId::Rsa4096Pss;

  for (auto _ : state) {
    grelk::ossl::X509Cert x509(X509_new());
    X509_set_version(x509.get(), X509_VERSION_3);
    unsigned char serial_bytes[20];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) die("RAND_bytes");
    // Clearing the top bit keeps the 20-byte serial a positive INTEGER.
    serial_bytes[0] &= 0x7f;
    grelk::ossl::Bignum serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509.get()));
    const unsigned char* cursor = subject_der.data();
    grelk::ossl::X509Name name(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(subject_der.size())));
    X509_set_subject_name(x509.get(), name.get());
    X509_set_issuer_name(x509.get(), name.get());
    // notBefore is 300 s in the past and notAfter is 365 × 86400 − 300 s ahead. For a start time T
    // this gives T−300 to T+31,535,700, a span of exactly 31,536,000 s, which is one year.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -300);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 365L * 86400 - 300);
    X509_set_pubkey(x509.get(), pkey);

    BASIC_CONSTRAINTS* basic = BASIC_CONSTRAINTS_new();
    basic->ca = 1;
    // The final argument 1 marks basicConstraints critical, and the key usage below is critical
    // too. The key identifiers pass 0 and stay non-critical.
    X509_add1_ext_i2d(x509.get(), NID_basic_constraints, basic, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(basic);
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    // Bits 5 and 6 of the KeyUsage BIT STRING are keyCertSign and cRLSign.
    ASN1_BIT_STRING_set_bit(usage, 5, 1);
    ASN1_BIT_STRING_set_bit(usage, 6, 1);
    X509_add1_ext_i2d(x509.get(), NID_key_usage, usage, 1, X509V3_ADD_DEFAULT);
    ASN1_BIT_STRING_free(usage);
    ASN1_OCTET_STRING* ski = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ski, key_id.data(), static_cast<int>(key_id.size()));
    X509_add1_ext_i2d(x509.get(), NID_subject_key_identifier, ski, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    aki->keyid = ski;
    // The certificate is self-signed, so the authority key identifier carries the same octets as
    // the subject key identifier.
    X509_add1_ext_i2d(x509.get(), NID_authority_key_identifier, aki, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(aki);  // frees ski too

    int signed_length = 0;
    if (pss) {
      grelk::ossl::MdCtx ctx(EVP_MD_CTX_new());
      EVP_PKEY_CTX* pctx = nullptr;
      // PSS parameters are set on the signing context: SHA-256, a 32-byte salt and MGF1 with
      // SHA-256. `X509_sign_ctx` then writes the matching algorithm identifier into the
      // certificate.
      if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey) != 1 ||
          EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1) {
        die("PSS context: " + grelk::ossl::last_error());
      }
      signed_length = X509_sign_ctx(x509.get(), ctx.get());
    } else {
      signed_length = X509_sign(x509.get(), pkey, digest);
    }
    // `X509_sign` and `X509_sign_ctx` return the signature length, and 0 or less on failure.
    if (signed_length <= 0) die("X509_sign: " + grelk::ossl::last_error());
    unsigned char* der = nullptr;
    // With a null output pointer, `i2d_X509` allocates the buffer, which is freed two lines down.
    // The encoding stays inside the loop so both paths end with DER bytes.
    const int length = i2d_X509(x509.get(), &der);
    benchmark::DoNotOptimize(length);
    OPENSSL_free(der);
  }
}

// Registers one pair of benchmarks per kind, named like `BM_Ours/<debug name>` and
// `BM_OpenSsl/<debug name>`.
int register_all() {
  for (AlgorithmId kind : kKinds) {
    const std::string name(grelk::core::debug_name(kind));
    benchmark::RegisterBenchmark(("BM_Ours/" + name).c_str(), BM_Ours, kind);
    benchmark::RegisterBenchmark(("BM_OpenSsl/" + name).c_str(), BM_OpenSsl, kind);
  }
  return 0;
}
// Initialising this namespace-scope constant runs the registration during static initialisation,
// before the benchmark library lists its benchmarks.
const int registered = register_all();

}  // namespace
