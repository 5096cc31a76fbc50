#pragma once
// Failures of the state store. Callers match on kind(); the commands wrap the
// display text as their "State error: {}".

#include <cstddef>
#include <optional>
#include <string>

#include "core/io_error.h"
#include "core/variant_error.h"

namespace grelk::common {
class Error;
}

namespace grelk::shell {

// A failure to read or write state.json as JSON. `line` and `column` are where
// reading stopped (line 1, column 0 before the first byte); a writing failure
// has both 0.
class JsonError {
 public:
  JsonError(std::string text, std::size_t line, std::size_t column)
      : text_(std::move(text)), line_(line), column_(column) {}
  // The parser could not have the memory it needed: no fault of the text.
  // `text` is the parser's own account.
  static JsonError out_of_memory(std::string text) {
    JsonError error(std::move(text), 0, 0);
    error.out_of_memory_ = true;
    return error;
  }

  const std::string& text() const { return text_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool out_of_memory() const { return out_of_memory_; }

  // "missing field `crls` at line 3 column 1"; a writing failure without position.
  std::string message() const;
  // Error("missing field `crls`", line: 3, column: 1)
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  bool out_of_memory_ = false;
};

enum class StateErrorKind { Io, Json, CaNotFound, CertNotFound, Invalid };

class StateError : public VariantError<StateError, StateErrorKind> {
 public:
  static StateError io(IoError error);
  static StateError json(JsonError error);
  static StateError ca_not_found(std::string id) { return {Kind::CaNotFound, std::move(id)}; }
  static StateError cert_not_found(std::string serial) { return {Kind::CertNotFound, std::move(serial)}; }
  static StateError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

  // text() is the carried text of CaNotFound, CertNotFound and Invalid.
  // message(): "IO error: {}", "JSON error: {}", "CA not found: {}",
  // "Certificate not found: {}", "Invalid state: {}".
  // debug(): CaNotFound("root"), Io(Os { ... }), Json(Error("...", line: 1, column: 0)).

  // The cause: the wrapped I/O error of Io, the JSON error of Json.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const JsonError* json_error() const { return json_ ? &*json_ : nullptr; }

 private:
  friend VariantError;
  static const VariantText kVariants[];

  StateError(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::optional<IoError> io_;
  std::optional<JsonError> json_;
};

// The failure of a check of the state directory's own entries
// (common/state_entries.h): a refusal as Invalid with its text, a failure to
// examine the entry as Io.
StateError state_entry_error(const common::Error& error);

}  // namespace grelk::shell
