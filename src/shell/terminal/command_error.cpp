#include "shell/terminal/command_error.h"

namespace grelk::shell {

const VariantText CommandError::kVariants[] = {
    {"UnknownCommand", "Unknown command: "},
    {"MissingArgument", "Missing argument: "},
    {"InvalidArgument", "Invalid argument: "},
    {"State", "State error: "},
    {"Io", "IO error: "},
    {"Security", "Security error: "},
    {"Other", ""},
    {"Reported", "", true},
};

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

std::optional<std::string> CommandError::own_message() const {
  if (state_) return state_->message();
  if (io_) return io_->message();
  if (security_) return security_->message();
  return std::nullopt;
}

std::optional<std::string> CommandError::own_debug() const {
  if (state_) return named(state_->debug());
  if (io_) return named(io_->debug());
  if (security_) return named(security_->debug());
  return std::nullopt;
}

CommandError map_dialog_error(const IoError& prompt_error) {
  return CommandError::io(IoError::other("IO error: " + prompt_error.message()));
}

}  // namespace grelk::shell
