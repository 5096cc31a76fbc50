#include "shell/state/state_error.h"

#include "common/error.h"
#include "core/debug_text.h"

namespace grelk::shell {

std::string JsonError::message() const {
  if (line_ == 0) return text_;
  return text_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string JsonError::debug() const {
  return "Error(" + debug_quote(text_) + ", line: " + std::to_string(line_) + ", column: " + std::to_string(column_) +
         ")";
}

StateError StateError::io(IoError error) {
  StateError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

StateError StateError::json(JsonError error) {
  StateError e(Kind::Json, {});
  e.json_ = std::move(error);
  return e;
}

std::string StateError::message() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + io_->message();
    case Kind::Json: return "JSON error: " + json_->message();
    case Kind::CaNotFound: return "CA not found: " + text_;
    case Kind::CertNotFound: return "Certificate not found: " + text_;
    case Kind::Invalid: return "Invalid state: " + text_;
  }
  return {};
}

std::string StateError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_->debug() + ")";
    case Kind::Json: return "Json(" + json_->debug() + ")";
    case Kind::CaNotFound: return "CaNotFound(" + debug_quote(text_) + ")";
    case Kind::CertNotFound: return "CertNotFound(" + debug_quote(text_) + ")";
    case Kind::Invalid: return "Invalid(" + debug_quote(text_) + ")";
  }
  return {};
}

StateError state_entry_error(const common::Error& error) {
  if (error.kind() == common::Error::Kind::Io && error.cause()) return StateError::io(*error.cause());
  return StateError::invalid(error.text());
}

}  // namespace grelk::shell
