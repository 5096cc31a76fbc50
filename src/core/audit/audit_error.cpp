/*
 * Builds AuditError values for the audit log's failure kinds and renders the text of the kinds
 * that carry data. kVariants gives each kind a name and a message prefix. Each factory passes the
 * shared text to VariantError and fills only the fields its kind uses; number_ serves as both the
 * ChainBroken entry and the Serialization line. own_message and own_debug give nullopt for
 * InvalidFormat and Empty, and own_message also does so for a Serialization error that has no
 * position.
 */
#include "core/audit/audit_error.h"

namespace grelk::core {

// The rows follow the order of AuditErrorKind's enumerators.
const VariantText AuditError::kVariants[] = {
    {"Io", "IO error: "},
    {"Serialization", "Serialization error: "},
    {"ChainBroken", "Hash chain verification failed at entry "},
    {"InvalidFormat", "Invalid log format: "},
    {"Empty", "Log is empty", true},
};

AuditError AuditError::io(IoError error) {
  AuditError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

AuditError AuditError::serialization(std::string text, std::uint64_t line, std::uint64_t column) {
  AuditError e(Kind::Serialization, std::move(text));
  e.number_ = line;
  e.column_ = column;
  return e;
}

AuditError AuditError::chain_broken(std::uint64_t entry, std::string expected, std::string found) {
  AuditError e(Kind::ChainBroken, std::move(expected));
  e.number_ = entry;
  e.found_ = std::move(found);
  return e;
}

AuditError AuditError::invalid_format(std::string text) { return {Kind::InvalidFormat, std::move(text)}; }

AuditError AuditError::empty() { return {Kind::Empty, {}}; }

std::optional<std::string> AuditError::own_message() const {
  switch (kind()) {
    case Kind::Io:
      return io_->message();
    case Kind::Serialization:
      // The JSON reader's own form: its message, then where it stopped.
      if (number_ == 0) return std::nullopt;
      return text() + " at line " + std::to_string(number_) + " column " + std::to_string(column_);
    case Kind::ChainBroken:
      // After the kVariants prefix, entry 7 reads "7: expected <text>, got <found>".
      return std::to_string(number_) + ": expected " + text() + ", got " + found_;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> AuditError::own_debug() const {
  switch (kind()) {
    case Kind::Io:
      return named(io_->debug());
    case Kind::Serialization:
      return named("Error(" + debug_quote(text()) + ", line: " + std::to_string(number_) +
                   ", column: " + std::to_string(column_) + ")");
    case Kind::ChainBroken:
      return "ChainBroken { entry: " + std::to_string(number_) + ", expected: " + debug_quote(text()) +
             ", found: " + debug_quote(found_) + " }";
    default:
      return std::nullopt;
  }
}

}  // namespace grelk::core
