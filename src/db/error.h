#pragma once
// The failure of the database layer. Every failure of the PostgreSQL client
// is Database, a violated unique key included; callers that take such a
// failure for "already there" ask is_unique_violation().

#include <optional>
#include <string>

#include "core/variant_error.h"
#include "db/client_error.h"

namespace grelk::db {

enum class DbErrorKind {
  Database,
  NotFound,
  AlreadyExists,
  Encryption,
  Decryption,
  KeyDerivation,
  InvalidState,
  Migration,
  Conflict,
  Other,
};

class DbError : public VariantError<DbError, DbErrorKind> {
 public:
  DbError(ClientError error) : VariantError(Kind::Database, {}), client_(std::move(error)) {}
  static DbError database(ClientError error) { return DbError(std::move(error)); }
  static DbError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static DbError already_exists(std::string text) { return {Kind::AlreadyExists, std::move(text)}; }
  static DbError encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }
  static DbError decryption(std::string text) { return {Kind::Decryption, std::move(text)}; }
  static DbError key_derivation(std::string text) { return {Kind::KeyDerivation, std::move(text)}; }
  static DbError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
  static DbError migration(std::string text) { return {Kind::Migration, std::move(text)}; }
  static DbError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static DbError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // The client's failure of Database; nothing for the other kinds. text()
  // is the carried text of the other kinds.
  const ClientError* client() const { return client_ ? &*client_ : nullptr; }
  // A unique key refused the row: SQLSTATE 23505, whatever the server's language.
  bool is_unique_violation() const { return client_ && client_->is_unique_violation(); }

  // message(): "Database error: {}", "Not found: {}", "Already exists: {}", ...
  // debug(): Database(<the client's diagnostic form>), NotFound("..."), ...

 private:
  friend VariantError;
  static const VariantText kVariants[];

  DbError(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::optional<ClientError> client_;
};

}  // namespace grelk::db
