#include "shell/state/shell_error.h"

#include "core/debug_text.h"

namespace grelk::shell {
namespace {

// Indexed by Kind.
constexpr const char* kNames[] = {"Auth", "AuthLocked", "Session", "SessionExpired", "Unauthorized",
                                  "PermissionDenied", "Io", "Core", "Ceremony"};
constexpr const char* kPrefixes[] = {"Authentication error: ", "", "Session error: ", "Session expired",
                                     "Unauthorized: ", "Permission denied: ", "IO error: ", "Core error: ",
                                     "Ceremony error: "};

}  // namespace

ShellError ShellError::auth_locked(std::uint32_t attempts) {
  ShellError e(Kind::AuthLocked, {});
  e.attempts_ = attempts;
  return e;
}

ShellError ShellError::io(IoError error) {
  ShellError e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

ShellError ShellError::core(core::Error error) {
  ShellError e(Kind::Core, {});
  e.core_ = std::move(error);
  return e;
}

ShellError ShellError::ceremony(ceremony::Error error) {
  ShellError e(Kind::Ceremony, {});
  e.ceremony_ = std::move(error);
  return e;
}

std::string ShellError::message() const {
  const std::string prefix = kPrefixes[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::AuthLocked: return "Account locked after " + std::to_string(attempts_) + " failed attempts";
    case Kind::SessionExpired: return prefix;
    case Kind::Io: return prefix + io_->message();
    case Kind::Core: return prefix + core_->message();
    case Kind::Ceremony: return prefix + ceremony_->message();
    default: return prefix + text_;
  }
}

std::string ShellError::debug() const {
  const std::string name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::AuthLocked: return "AuthLocked { attempts: " + std::to_string(attempts_) + " }";
    case Kind::SessionExpired: return name;
    case Kind::Io: return name + "(" + io_->debug() + ")";
    case Kind::Core: return name + "(" + core_->debug() + ")";
    case Kind::Ceremony: return name + "(" + ceremony_->debug() + ")";
    default: return name + "(" + debug_quote(text_) + ")";
  }
}

}  // namespace grelk::shell
