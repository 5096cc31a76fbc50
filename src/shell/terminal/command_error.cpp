#include "shell/terminal/command_error.h"

#include "core/debug_text.h"

namespace grelk::shell {

CommandError CommandError::state(StateError error) {
  CommandError e(Kind::State, {});
  e.state_ = std::move(error);
  return e;
}

CommandError CommandError::io(IoError error) {
  CommandError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

CommandError CommandError::security(common::Error error) {
  CommandError e(Kind::Security, {});
  e.security_ = std::move(error);
  return e;
}

std::string CommandError::message() const {
  switch (kind_) {
    case Kind::UnknownCommand: return "Unknown command: " + text_;
    case Kind::MissingArgument: return "Missing argument: " + text_;
    case Kind::InvalidArgument: return "Invalid argument: " + text_;
    case Kind::State: return "State error: " + state_->message();
    case Kind::Io: return "IO error: " + io_->message();
    case Kind::Security: return "Security error: " + security_->message();
    case Kind::Other: return text_;
    case Kind::Reported: return {};
  }
  return text_;
}

std::string CommandError::debug() const {
  switch (kind_) {
    case Kind::UnknownCommand: return "UnknownCommand(" + debug_quote(text_) + ")";
    case Kind::MissingArgument: return "MissingArgument(" + debug_quote(text_) + ")";
    case Kind::InvalidArgument: return "InvalidArgument(" + debug_quote(text_) + ")";
    case Kind::State: return "State(" + state_->debug() + ")";
    case Kind::Io: return "Io(" + io_->debug() + ")";
    case Kind::Security: return "Security(" + security_->debug() + ")";
    case Kind::Other: return "Other(" + debug_quote(text_) + ")";
    case Kind::Reported: return "Reported";
  }
  return text_;
}

CommandError map_dialog_error(const IoError& prompt_error) {
  return CommandError::io(IoError::other("IO error: " + prompt_error.message()));
}

}  // namespace grelk::shell
