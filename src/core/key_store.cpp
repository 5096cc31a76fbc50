/*
 * Supplies the text table that KeyStoreError's shared base reads to build its messages and
 * diagnostic names.
 */
#include "core/key_store.h"

namespace grelk::core {

// One row per kind, in KeyStoreErrorKind's order: the diagnostic name, then the message prefix.
const VariantText KeyStoreError::kVariants[] = {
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

}  // namespace grelk::core
