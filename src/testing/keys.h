#pragma once
// One key of each kind per test program. RSA generation takes seconds for
// 4096 bits under the sanitizers, so each RSA size is generated once and the
// same key is imported under every kind of that size (the PSS kinds share the
// plain RSA key format).

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <mutex>

#include "core/algo/algorithm_id.h"
#include "core/algo/key_pair.h"

namespace grelk::testing {

inline constexpr std::array<core::AlgorithmId, 8> kAllKeyKinds = {
    core::AlgorithmId::Ed25519, core::AlgorithmId::EcdsaP256,  core::AlgorithmId::EcdsaP384,
    core::AlgorithmId::Rsa2048, core::AlgorithmId::Rsa3072,    core::AlgorithmId::Rsa4096,
    core::AlgorithmId::Rsa3072Pss, core::AlgorithmId::Rsa4096Pss,
};

// A kind's signature algorithm as openssl asn1parse names it, and the
// parameters its AlgorithmIdentifier carries: NULL for PKCS#1 v1.5 (RFC 4055
// section 5), none for ECDSA (RFC 5758) and Ed25519 (RFC 8410),
// RSASSA-PSS-params for PSS.
struct OpensslSignatureAlgorithm {
  const char* name;
  const char* parameters;
};

inline OpensslSignatureAlgorithm signature_algorithm_of(core::AlgorithmId kind) {
  switch (kind) {
    case core::AlgorithmId::Ed25519: return {"ED25519", ""};
    case core::AlgorithmId::EcdsaP256: return {"ecdsa-with-SHA256", ""};
    case core::AlgorithmId::EcdsaP384: return {"ecdsa-with-SHA384", ""};
    case core::AlgorithmId::Rsa2048:
    case core::AlgorithmId::Rsa4096: return {"sha256WithRSAEncryption", "NULL"};
    case core::AlgorithmId::Rsa3072: return {"sha384WithRSAEncryption", "NULL"};
    case core::AlgorithmId::Rsa3072Pss:
    case core::AlgorithmId::Rsa4096Pss: return {"rsassaPss", "SEQUENCE"};
  }
  return {"", ""};
}

namespace detail {

inline const core::KeyPair& generated_key(std::map<core::AlgorithmId, core::KeyPair>& keys, core::AlgorithmId kind) {
  if (auto found = keys.find(kind); found != keys.end()) return found->second;
  auto key = core::KeyPair::generate(kind);
  if (!key) ADD_FAILURE() << "generating the test key: " << key.error().message();
  return keys.emplace(kind, std::move(key).value()).first->second;
}

}  // namespace detail

inline const core::KeyPair& test_key(core::AlgorithmId kind) {
  static std::mutex mutex;
  static std::map<core::AlgorithmId, core::KeyPair> keys;
  std::lock_guard lock(mutex);
  core::AlgorithmId base = kind;
  if (kind == core::AlgorithmId::Rsa3072Pss) base = core::AlgorithmId::Rsa3072;
  if (kind == core::AlgorithmId::Rsa4096Pss) base = core::AlgorithmId::Rsa4096;
  if (base == kind) return detail::generated_key(keys, kind);
  if (auto found = keys.find(kind); found != keys.end()) return found->second;
  auto der = detail::generated_key(keys, base).private_key_der();
  auto imported = core::KeyPair::from_pkcs8_der(der.value().view(), kind);
  if (!imported) ADD_FAILURE() << "importing the test key: " << imported.error().message();
  return keys.emplace(kind, std::move(imported).value()).first->second;
}

}  // namespace grelk::testing
