#pragma once
// The failure of the database layer. Every failure of the PostgreSQL client
// is Database, a violated unique key included; callers that take such a
// failure for "already there" ask is_unique_violation().

#include <optional>
#include <string>

#include "db/client_error.h"

namespace grelk::db {

class DbError {
 public:
  enum class Kind {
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

  DbError(ClientError error) : kind_(Kind::Database), client_(std::move(error)) {}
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

  Kind kind() const { return kind_; }
  // The client's failure of Database; nothing for the other kinds.
  const ClientError* client() const { return client_ ? &*client_ : nullptr; }
  // The carried text of the other kinds.
  const std::string& text() const { return text_; }
  // A unique key refused the row: SQLSTATE 23505, whatever the server's language.
  bool is_unique_violation() const { return client_ && client_->is_unique_violation(); }

  // "Database error: {}", "Not found: {}", "Already exists: {}", ...
  std::string message() const;
  // Database(<the client's diagnostic form>), NotFound("..."), ...
  std::string debug() const;

 private:
  DbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<ClientError> client_;
};

}  // namespace grelk::db
