#pragma once
// The failure of the shell's authentication layer (the check of an
// administrator's credential that guards certificate revocation).

#include <cstdint>
#include <optional>
#include <string>

#include "ceremony/error.h"
#include "core/error.h"
#include "core/io_error.h"

namespace grelk::shell {

class ShellError {
 public:
  enum class Kind { Auth, AuthLocked, Session, SessionExpired, Unauthorized, PermissionDenied, Io, Core, Ceremony };

  static ShellError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static ShellError auth_locked(std::uint32_t attempts);
  static ShellError session(std::string text) { return {Kind::Session, std::move(text)}; }
  static ShellError session_expired() { return {Kind::SessionExpired, {}}; }
  static ShellError unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
  static ShellError permission_denied(std::string text) { return {Kind::PermissionDenied, std::move(text)}; }
  static ShellError io(IoError error);
  static ShellError core(core::Error error);
  static ShellError ceremony(ceremony::Error error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint32_t attempts() const { return attempts_; }

  // "Authentication error: {}", "Account locked after 5 failed attempts", ...
  std::string message() const;
  // Auth("..."), AuthLocked { attempts: 3 }, SessionExpired, Io(...), Core(...), Ceremony(...).
  std::string debug() const;

  // The cause: the wrapped error of Io, Core or Ceremony; null otherwise.
  const IoError* io_cause() const { return io_ ? &*io_ : nullptr; }
  const core::Error* core_cause() const { return core_ ? &*core_ : nullptr; }
  const ceremony::Error* ceremony_cause() const { return ceremony_ ? &*ceremony_ : nullptr; }

 private:
  ShellError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint32_t attempts_ = 0;
  std::optional<IoError> io_;
  std::optional<core::Error> core_;
  std::optional<ceremony::Error> ceremony_;
};

}  // namespace grelk::shell
