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

const VariantText StateError::kVariants[] = {
    {"Io", "IO error: "},
    {"Json", "JSON error: "},
    {"CaNotFound", "CA not found: "},
    {"CertNotFound", "Certificate not found: "},
    {"Invalid", "Invalid state: "},
};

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

std::optional<std::string> StateError::own_message() const {
  if (io_) return io_->message();
  if (json_) return json_->message();
  return std::nullopt;
}

std::optional<std::string> StateError::own_debug() const {
  if (io_) return named(io_->debug());
  if (json_) return named(json_->debug());
  return std::nullopt;
}

StateError state_entry_error(const common::Error& error) {
  if (error.kind() == common::Error::Kind::Io && error.cause()) return StateError::io(*error.cause());
  return StateError::invalid(error.text());
}

}  // namespace grelk::shell
