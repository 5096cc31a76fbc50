#pragma once
// The eight key kinds. The codes are fixed: tables elsewhere index by them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace grelk::core {

enum class AlgorithmId : std::uint8_t {
  Ed25519 = 0,
  EcdsaP256 = 1,
  EcdsaP384 = 2,
  Rsa2048 = 3,
  Rsa3072 = 4,
  Rsa4096 = 5,
  Rsa3072Pss = 6,
  Rsa4096Pss = 7,
};

inline constexpr std::array<AlgorithmId, 8> kAllAlgorithms = {
    AlgorithmId::Ed25519,  AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384,  AlgorithmId::Rsa2048,
    AlgorithmId::Rsa3072,  AlgorithmId::Rsa4096,   AlgorithmId::Rsa3072Pss, AlgorithmId::Rsa4096Pss};

// "ECDSA P-256", "RSA-3072-PSS": what users see.
std::string_view display_name(AlgorithmId id);
// "EcdsaP256": the diagnostic form.
std::string_view debug_name(AlgorithmId id);
// "ecdsa-p256": the text stored in state.json.
std::string_view state_text(AlgorithmId id);
// Exactly one of the eight state.json texts; nothing for any other spelling.
std::optional<AlgorithmId> from_state_text(std::string_view text);

bool is_rsa(AlgorithmId id);
bool is_pss(AlgorithmId id);

// Dotted OID of the kind's signature algorithm.
std::string_view signature_oid(AlgorithmId id);

// DER AlgorithmIdentifier of the kind's signature algorithm, with NULL
// parameters for the PKCS#1 v1.5 kinds (RFC 4055 section 5): certificates,
// requests and CRLs alike.
Bytes signature_algorithm_der(AlgorithmId id);

// RSASSA-PSS-params (RFC 4055): SHA-256, MGF1 with SHA-256, salt 32; 54 bytes.
ByteView pss_sha256_params();

}  // namespace grelk::core
