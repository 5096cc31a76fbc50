#include "web/error.h"

#include "common/error.h"
#include "core/debug_text.h"

namespace grelk::web {

EnrollmentError EnrollmentError::io(IoError error) {
  EnrollmentError made(Kind::Io, {});
  made.io_ = std::move(error);
  return made;
}

EnrollmentError EnrollmentError::file(const common::Error& error) {
  if (error.cause()) return io(*error.cause());
  return refused(error.text());
}

std::string EnrollmentError::message() const {
  switch (kind_) {
    case Kind::Database:
      return client_->message();
    case Kind::Core:
      return core_->message();
    case Kind::Io:
      return io_->message();
    case Kind::Refused:
      break;
  }
  return text_;
}

std::string EnrollmentError::debug() const {
  switch (kind_) {
    case Kind::Database:
      return "Database(" + client_->debug() + ")";
    case Kind::Core:
      return "Core(" + core_->debug() + ")";
    case Kind::Io:
      return "Io(" + io_->debug() + ")";
    case Kind::Refused:
      break;
  }
  return "Refused(" + debug_quote(text_) + ")";
}

}  // namespace grelk::web
