#pragma once
// The failures of the audit log. Nothing in the system produces ChainBroken
// or Empty: the log is appended to, never verified, here.

#include <cstdint>
#include <optional>
#include <string>

#include "core/io_error.h"

namespace grelk::core {

class AuditError {
 public:
  enum class Kind { Io, Serialization, ChainBroken, InvalidFormat, Empty };

  static AuditError io(IoError error);
  // A JSON reader or writer failure; `line` and `column` (1-based) place a
  // reader's failure in the text it read, and are 0 for a writer's.
  static AuditError serialization(std::string text, std::uint64_t line = 0, std::uint64_t column = 0);
  static AuditError chain_broken(std::uint64_t entry, std::string expected, std::string found);
  static AuditError invalid_format(std::string text);
  static AuditError empty();

  Kind kind() const { return kind_; }
  // The carried text: the reader's or writer's message without its position,
  // the InvalidFormat text, or the expected hash of ChainBroken.
  const std::string& text() const { return text_; }
  const std::string& found() const { return found_; }
  std::uint64_t entry() const { return number_; }
  std::uint64_t line() const { return number_; }
  std::uint64_t column() const { return column_; }

  std::string message() const;
  std::string debug() const;
  const std::optional<IoError>& cause() const { return io_; }

 private:
  AuditError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string found_;
  std::uint64_t number_ = 0;  // entry of ChainBroken, line of Serialization
  std::uint64_t column_ = 0;
  std::optional<IoError> io_;
};

}  // namespace grelk::core
