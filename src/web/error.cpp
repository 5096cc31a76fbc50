/*
 * kVariants gives the four kinds' names in the enum's order. own_message and own_debug return the
 * wrapped client, core or I/O error's text, checked in that order. They return nullopt for a
 * refusal, whose text was passed to the base class when it was made.
 */
#include "web/error.h"

#include "common/error.h"

namespace grelk::web {

const VariantText EnrollmentError::kVariants[] = {
    {"Database", ""},
    {"Core", ""},
    {"Io", ""},
    {"Refused", ""},
};

EnrollmentError EnrollmentError::io(IoError error) {
  EnrollmentError made(Kind::Io, {});
  made.io_ = std::move(error);
  return made;
}

EnrollmentError EnrollmentError::file(const common::Error& error) {
  // When the file layer's error has an operating-system cause, it becomes Io. Otherwise its text
  // becomes the refusal's message.
  if (error.cause()) return io(*error.cause());
  return refused(error.text());
}

std::optional<std::string> EnrollmentError::own_message() const {
  if (client_) return client_->message();
  if (core_) return core_->message();
  if (io_) return io_->message();
  return std::nullopt;
}

std::optional<std::string> EnrollmentError::own_debug() const {
  if (client_) return named(client_->debug());
  if (core_) return named(core_->debug());
  if (io_) return named(io_->debug());
  return std::nullopt;
}

}  // namespace grelk::web
