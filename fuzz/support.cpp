/*
 * Builds, once per process, the CA that the fuzz targets share: two ECDSA P-256 keys, a
 * self-signed root certificate made from the first key, and a CA loaded from that certificate with
 * a software signer over the same key. Each getter keeps its object in a function-local static, so
 * the first call creates it and later calls return that same object. Any setup step that fails
 * stops the process through fail.
 */
#include "fuzz/support.h"

#include <cstdio>
#include <cstdlib>

#include "core/ca/signer.h"
#include "core/cert/builder.h"
#include "core/cert/name.h"

namespace grelk::fuzz {
namespace {

// Unwraps a result, or stops the process naming `what`, so setup code can read as plain values.
template <typename T, typename E>
T must(Result<T, E> result, std::string_view what) {
  if (!result) fail(what);
  return std::move(result).value();
}

}  // namespace

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

const core::KeyPair& ca_key() {
  static const core::KeyPair key = must(core::KeyPair::generate(core::AlgorithmId::EcdsaP256), "CA key");
  return key;
}

const core::KeyPair& subject_key() {
  static const core::KeyPair key = must(core::KeyPair::generate(core::AlgorithmId::EcdsaP256), "subject key");
  return key;
}

const core::Certificate& ca_certificate() {
  // Built from ca_key(), so the key exists before the certificate does. It is a CA with no path
  // length limit, and it may sign data, certificates and CRLs.
  static const core::Certificate certificate = [] {
    auto builder =
        core::CertificateBuilder::create(core::NameBuilder("Grelk Fuzz Root").organization("Grelk").build(),
                                         must(ca_key().public_key_der(), "CA public key"), core::AlgorithmId::EcdsaP256)
            .validity(must(core::Validity::years_from_now(10), "CA validity"))
            .basic_constraints(true, std::nullopt)
            .key_usage(core::KeyUsage{core::KeyUsage::kDigitalSignature | core::KeyUsage::kKeyCertSign |
                                      core::KeyUsage::kCrlSign});
    return must(std::move(builder).build_and_sign(ca_key().algorithm()), "CA certificate");
  }();
  return certificate;
}

// Not cached: each call loads a new CA from the same certificate and the same key DER.
core::CertificateAuthority load_ca() {
  return must(core::CertificateAuthority::load_with_signer(
                  core::CaKind::Root, ca_certificate().der(),
                  core::Signer::software(must(ca_key().private_key_der(), "CA key DER"), core::AlgorithmId::EcdsaP256),
                  1),
              "CA");
}

}  // namespace grelk::fuzz
