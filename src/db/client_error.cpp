/*
 * Builds the ClientError variants that need more than a kind and a sentence, and forms the debug
 * text from the message and the SQLSTATE.
 */
#include "db/client_error.h"

namespace grelk::db {

ClientError ClientError::server(std::string sqlstate, std::string text) {
  ClientError e(Kind::Server, std::move(text));
  e.sqlstate_ = std::move(sqlstate);
  return e;
}

ClientError ClientError::parameter(int index, std::string text) {
  // For example, parameter(2, "too long") gives "parameter $2: too long".
  return {Kind::Parameter, "parameter $" + std::to_string(index) + ": " + text};
}

ClientError ClientError::decode(std::string_view column, std::string text) {
  return {Kind::Decode, "column \"" + std::string(column) + "\": " + text};
}

std::string ClientError::debug() const {
  // Every kind except Server has no SQLSTATE, so its debug text is its message alone.
  if (sqlstate_.empty()) return text_;
  return text_ + " (SQLSTATE " + sqlstate_ + ")";
}

}  // namespace grelk::db
