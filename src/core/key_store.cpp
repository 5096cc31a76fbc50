#include "core/key_store.h"

#include "core/debug_text.h"

namespace grelk::core {
namespace {

struct VariantText {
  const char* name;
  const char* prefix;
};

// Indexed by Kind.
constexpr VariantText kTexts[] = {
    {"KeyNotFound", "Key not found: "},
    {"KeyAlreadyExists", "Key already exists: "},
    {"InvalidKeySpec", "Invalid key spec: "},
    {"SigningFailed", "Signing failed: "},
    {"VerificationFailed", "Verification failed: "},
    {"ConnectionError", "HSM connection error: "},
    {"AuthenticationFailed", "Authentication failed: "},
    {"NotSupported", "Operation not supported: "},
    {"InternalError", "Internal error: "},
};

}  // namespace

std::string KeyStoreError::message() const { return kTexts[static_cast<int>(kind_)].prefix + text_; }

std::string KeyStoreError::debug() const {
  return std::string(kTexts[static_cast<int>(kind_)].name) + "(" + debug_quote(text_) + ")";
}

}  // namespace grelk::core
