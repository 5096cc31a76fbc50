#pragma once
// A failure of the PostgreSQL client: a connection that cannot be opened, a
// statement the server refuses or that cannot reach it, a parameter that
// cannot be sent as typed, or a result that does not read as expected.
//
// Only the server's primary message is kept, never its DETAIL: a refused
// insert echoes the row there, CA private keys included.

#include <string>

namespace grelk::db {

class ClientError {
 public:
  enum class Kind {
    Configuration,  // the URL is refused before libpq sees it
    Connection,     // libpq could not open the connection
    Server,         // the server (or the lost connection) failed a statement
    Parameter,      // a value cannot be sent in its column's type
    RowNotFound,    // a statement expected to return a row returned none
    Decode,         // a column is missing, of another type, NULL, or malformed
  };

  static ClientError configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }
  static ClientError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  // `sqlstate` is empty when the failure did not come from the server itself.
  static ClientError server(std::string sqlstate, std::string text);
  // `index` counts from 1, as $1 does in the statement.
  static ClientError parameter(int index, std::string text);
  static ClientError row_not_found() { return {Kind::RowNotFound, "query returned no rows"}; }
  static ClientError decode(std::string_view column, std::string text);

  Kind kind() const { return kind_; }
  // The five-character SQLSTATE of a server failure; empty otherwise.
  const std::string& sqlstate() const { return sqlstate_; }
  bool is_unique_violation() const { return sqlstate_ == "23505"; }

  // The text shown to users: the server's primary message as it is, or our
  // own sentence for the failures found on this side.
  const std::string& message() const { return text_; }
  // The message, with the SQLSTATE in parentheses when there is one.
  std::string debug() const;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string sqlstate_;
};

}  // namespace grelk::db
