// Key generation and signing per key kind, each beside OpenSSL's own
// EVP path on the same key in the same run:
//   Generate/ours/<kind>   vs  Generate/openssl/<kind>   (EVP_PKEY_generate)
//   Sign/ours/<kind>       vs  Sign/openssl/<kind>       (EVP_DigestSign)
//   Sign/signer/<kind>: a CA software signer, which re-imports its PKCS#8
//   for every signature.
// OpenSSL's ECDSA draws a random nonce; ours derives it (RFC 6979).

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <stdexcept>
#include <string>

#include "core/algo/key_pair.h"
#include "core/ca/signer.h"
#include "core/ossl.h"

namespace {

using grelk::Bytes;
using grelk::SecretBytes;
using grelk::core::AlgorithmId;
using grelk::core::KeyPair;
namespace ossl = grelk::ossl;

const Bytes kData(1024, 0x5a);  // about a certificate's TBS

const KeyPair& key_of(AlgorithmId id) {
  static auto* keys = new std::map<AlgorithmId, KeyPair>();
  auto found = keys->find(id);
  if (found != keys->end()) return found->second;
  auto key = KeyPair::generate(id);
  if (!key) throw std::runtime_error(key.error().message());
  return keys->emplace(id, std::move(key).value()).first->second;
}

// The same key as an OpenSSL object.
ossl::Pkey openssl_key(const KeyPair& key) {
  SecretBytes der = *key.private_key_der();
  if (key.algorithm_id() == AlgorithmId::Ed25519) {
    // OpenSSL 3.0 does not read the v2 form: take the seed out of it.
    return ossl::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + 16, 32));
  }
  const unsigned char* p = der.data();
  return ossl::Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

const EVP_MD* digest_of(AlgorithmId id) {
  switch (id) {
    case AlgorithmId::Ed25519:
      return nullptr;
    case AlgorithmId::EcdsaP384:
    case AlgorithmId::Rsa3072:
      return EVP_sha384();
    default:
      return EVP_sha256();
  }
}

void sign_ours(benchmark::State& state, AlgorithmId id) {
  const KeyPair& key = key_of(id);
  for (auto _ : state) {
    auto signature = key.sign(kData);
    if (!signature) state.SkipWithError(signature.error().message().c_str());
    benchmark::DoNotOptimize(signature);
  }
}

void sign_openssl(benchmark::State& state, AlgorithmId id) {
  ossl::Pkey key = openssl_key(key_of(id));
  Bytes signature(EVP_PKEY_get_size(key.get()));
  for (auto _ : state) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestSignInit(ctx.get(), &pctx, digest_of(id), nullptr, key.get()) == 1;
    if (ok && is_pss(id)) {
      ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
    }
    std::size_t length = signature.size();
    ok = ok && EVP_DigestSign(ctx.get(), signature.data(), &length, kData.data(), kData.size()) == 1;
    if (!ok) state.SkipWithError("EVP_DigestSign failed");
    benchmark::DoNotOptimize(signature.data());
  }
}

void sign_signer(benchmark::State& state, AlgorithmId id) {
  const grelk::core::Signer signer = grelk::core::Signer::software(*key_of(id).private_key_der(), id);
  for (auto _ : state) {
    auto signature = signer.sign(kData);
    if (!signature) state.SkipWithError(signature.error().message().c_str());
    benchmark::DoNotOptimize(signature);
  }
}

void generate_ours(benchmark::State& state, AlgorithmId id) {
  for (auto _ : state) {
    auto key = KeyPair::generate(id);
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}

void generate_openssl(benchmark::State& state, AlgorithmId id) {
  for (auto _ : state) {
    EVP_PKEY* key = nullptr;
    switch (id) {
      case AlgorithmId::Ed25519:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        break;
      case AlgorithmId::EcdsaP256:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        break;
      case AlgorithmId::EcdsaP384:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        break;
      case AlgorithmId::Rsa2048:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
        break;
      case AlgorithmId::Rsa3072:
      case AlgorithmId::Rsa3072Pss:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{3072});
        break;
      default:
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{4096});
    }
    if (!key) state.SkipWithError("EVP_PKEY_Q_keygen failed");
    EVP_PKEY_free(key);
  }
}

bool register_all() {
  for (AlgorithmId id : grelk::core::kAllAlgorithms) {
    const std::string kind(grelk::core::display_name(id));
    const bool rsa = grelk::core::is_rsa(id);
    // RSA generation takes up to seconds and varies with the prime search.
    const double generate_time = rsa ? 5.0 : 0.5;
    benchmark::RegisterBenchmark(("Generate/ours/" + kind).c_str(), generate_ours, id)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(generate_time);
    benchmark::RegisterBenchmark(("Generate/openssl/" + kind).c_str(), generate_openssl, id)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(generate_time);
    benchmark::RegisterBenchmark(("Sign/ours/" + kind).c_str(), sign_ours, id)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Sign/openssl/" + kind).c_str(), sign_openssl, id)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Sign/signer/" + kind).c_str(), sign_signer, id)->Unit(benchmark::kMicrosecond);
  }
  return true;
}

const bool registered = register_all();

}  // namespace
