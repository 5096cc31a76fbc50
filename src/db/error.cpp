/*
 * Holds each DbErrorKind's variant name and message prefix, in the enum's order. For a Database
 * error, the message and debug text come from the carried ClientError.
 */
#include "db/error.h"

namespace grelk::db {

const VariantText DbError::kVariants[] = {
    {"Database", "Database error: "},
    {"NotFound", "Not found: "},
    {"AlreadyExists", "Already exists: "},
    {"Encryption", "Encryption error: "},
    {"Decryption", "Decryption error: "},
    {"KeyDerivation", "Key derivation error: "},
    {"InvalidState", "Invalid state: "},
    {"Migration", "Migration error: "},
    {"Conflict", "Conflict: "},
    {"Other", "Other error: "},
};

std::optional<std::string> DbError::own_message() const {
  if (client_) return client_->message();
  // Only the ClientError constructor sets client_, so every other kind gets nothing here.
  return std::nullopt;
}

std::optional<std::string> DbError::own_debug() const {
  if (client_) return named(client_->debug());
  return std::nullopt;
}

}  // namespace grelk::db
