/*
 * Gives each key kind its user, diagnostic, state.json and signature-OID texts from one table
 * indexed by the enum code, and turns a state.json text back into a kind by scanning that table.
 * It also builds the DER signature AlgorithmIdentifier from the kind's OID plus parameters that
 * depend on the kind.
 */
#include "core/algo/algorithm_id.h"

#include "core/der/writer.h"

namespace grelk::core {
namespace {

struct KindTexts {
  std::string_view display;
  std::string_view debug;
  std::string_view state;
  std::string_view oid;
};

// Row order must follow the enum codes 0 to 7, because texts() indexes by the code; a reordered
// row would give a kind another kind's names and OID.
constexpr KindTexts kTexts[] = {
    {"Ed25519", "Ed25519", "ed25519", "1.3.101.112"},
    {"ECDSA P-256", "EcdsaP256", "ecdsa-p256", "1.2.840.10045.4.3.2"},
    {"ECDSA P-384", "EcdsaP384", "ecdsa-p384", "1.2.840.10045.4.3.3"},
    {"RSA-2048", "Rsa2048", "rsa2048", "1.2.840.113549.1.1.11"},
    {"RSA-3072", "Rsa3072", "rsa3072", "1.2.840.113549.1.1.12"},
    {"RSA-4096", "Rsa4096", "rsa4096", "1.2.840.113549.1.1.11"},
    {"RSA-3072-PSS", "Rsa3072Pss", "rsa3072-pss", "1.2.840.113549.1.1.10"},
    {"RSA-4096-PSS", "Rsa4096Pss", "rsa4096-pss", "1.2.840.113549.1.1.10"},
};

// No range check: `id` must be one of the eight enumerators.
const KindTexts& texts(AlgorithmId id) { return kTexts[static_cast<int>(id)]; }

constexpr std::uint8_t kPssParams[] = {
    0x30, 0x34,
    0xa0, 0x0f, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
    0xa1, 0x1c, 0x30, 0x1a, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08,
    0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
    0xa2, 0x03, 0x02, 0x01, 0x20,
};

}  // namespace

std::string_view display_name(AlgorithmId id) { return texts(id).display; }
std::string_view debug_name(AlgorithmId id) { return texts(id).debug; }
std::string_view state_text(AlgorithmId id) { return texts(id).state; }
std::string_view signature_oid(AlgorithmId id) { return texts(id).oid; }

// Linear scan with exact byte comparison, so case, separators and trailing spaces all count:
// "Rsa2048" or "rsa2048 " finds nothing.
std::optional<AlgorithmId> from_state_text(std::string_view text) {
  for (AlgorithmId id : kAllAlgorithms) {
    if (texts(id).state == text) return id;
  }
  return std::nullopt;
}

// Relies on every code from Rsa2048 (3) upward being an RSA kind, so Rsa3072Pss (6) counts as RSA
// too.
bool is_rsa(AlgorithmId id) { return static_cast<int>(id) >= static_cast<int>(AlgorithmId::Rsa2048); }
bool is_pss(AlgorithmId id) { return id == AlgorithmId::Rsa3072Pss || id == AlgorithmId::Rsa4096Pss; }

ByteView pss_sha256_params() { return kPssParams; }

// PSS is tested before RSA because is_rsa also holds for the PSS kinds; in the other order they
// would get NULL parameters. Ed25519 and ECDSA fall through to the OID alone.
Bytes signature_algorithm_der(AlgorithmId id) {
  Bytes oid = der::oid_literal(signature_oid(id));
  if (is_pss(id)) return der::sequence({oid, pss_sha256_params()});
  if (is_rsa(id)) return der::sequence({oid, der::null()});
  return der::sequence({oid});
}

}  // namespace grelk::core
