#include "core/audit/audit_error.h"

#include "core/debug_text.h"

namespace grelk::core {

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

std::string AuditError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "IO error: " + io_->message();
    case Kind::Serialization:
      // The JSON reader's own form: its message, then where it stopped.
      if (number_ == 0) return "Serialization error: " + text_;
      return "Serialization error: " + text_ + " at line " + std::to_string(number_) + " column " +
             std::to_string(column_);
    case Kind::ChainBroken:
      return "Hash chain verification failed at entry " + std::to_string(number_) + ": expected " + text_ +
             ", got " + found_;
    case Kind::InvalidFormat:
      return "Invalid log format: " + text_;
    case Kind::Empty:
      return "Log is empty";
  }
  return {};
}

std::string AuditError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + io_->debug() + ")";
    case Kind::Serialization:
      return "Serialization(Error(" + debug_quote(text_) + ", line: " + std::to_string(number_) +
             ", column: " + std::to_string(column_) + "))";
    case Kind::ChainBroken:
      return "ChainBroken { entry: " + std::to_string(number_) + ", expected: " + debug_quote(text_) +
             ", found: " + debug_quote(found_) + " }";
    case Kind::InvalidFormat:
      return "InvalidFormat(" + debug_quote(text_) + ")";
    case Kind::Empty:
      return "Empty";
  }
  return {};
}

}  // namespace grelk::core
