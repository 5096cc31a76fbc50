#pragma once
// The failures of the audit log. Nothing in the system produces ChainBroken
// or Empty: the log is appended to, never verified, here.

#include <cstdint>
#include <optional>
#include <string>

#include "core/io_error.h"
#include "core/variant_error.h"

namespace grelk::core {

enum class AuditErrorKind { Io, Serialization, ChainBroken, InvalidFormat, Empty };

class AuditError : public VariantError<AuditError, AuditErrorKind> {
 public:
  static AuditError io(IoError error);
  // A JSON reader or writer failure; `line` and `column` (1-based) place a
  // reader's failure in the text it read, and are 0 for a writer's.
  static AuditError serialization(std::string text, std::uint64_t line = 0, std::uint64_t column = 0);
  static AuditError chain_broken(std::uint64_t entry, std::string expected, std::string found);
  static AuditError invalid_format(std::string text);
  static AuditError empty();

  // text() is the reader's or writer's message without its position, the
  // InvalidFormat text, or the expected hash of ChainBroken.
  const std::string& found() const { return found_; }
  std::uint64_t entry() const { return number_; }
  std::uint64_t line() const { return number_; }
  std::uint64_t column() const { return column_; }

  const std::optional<IoError>& cause() const { return io_; }

 private:
  friend VariantError;
  static const VariantText kVariants[];

  AuditError(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::string found_;
  std::uint64_t number_ = 0;  // entry of ChainBroken, line of Serialization
  std::uint64_t column_ = 0;
  std::optional<IoError> io_;
};

}  // namespace grelk::core
