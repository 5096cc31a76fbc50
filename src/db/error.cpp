#include "db/error.h"

#include "core/debug_text.h"

namespace grelk::db {
namespace {

struct VariantText {
  const char* name;
  const char* prefix;
};

// Indexed by Kind.
constexpr VariantText kTexts[] = {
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

}  // namespace

std::string DbError::message() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  return t.prefix + (client_ ? client_->message() : text_);
}

std::string DbError::debug() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  return std::string(t.name) + "(" + (client_ ? client_->debug() : debug_quote(text_)) + ")";
}

}  // namespace grelk::db
