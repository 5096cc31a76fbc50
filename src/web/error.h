#pragma once
// The failure of administrator enrollment: a database statement, the key
// and certificate core, the file system, or a refusal of this layer whose
// text is the whole message ("Unsupported algorithm: Ed25519").

#include <optional>
#include <string>

#include "core/error.h"
#include "core/io_error.h"
#include "db/client_error.h"

namespace grelk::common {
class Error;
}

namespace grelk::web {

class EnrollmentError {
 public:
  enum class Kind {
    Database,
    Core,
    Io,
    Refused,
  };

  // Implicit, so GRELK_TRY passes on a failure of the client or the core.
  EnrollmentError(db::ClientError error) : kind_(Kind::Database), client_(std::move(error)) {}
  EnrollmentError(core::Error error) : kind_(Kind::Core), core_(std::move(error)) {}
  static EnrollmentError io(IoError error);
  // A file that could not be written: the operating system's failure as Io,
  // a refusal of the file layer as Refused with its text.
  static EnrollmentError file(const common::Error& error);
  static EnrollmentError refused(std::string message) { return EnrollmentError(Kind::Refused, std::move(message)); }

  Kind kind() const { return kind_; }

  // What the operator reads: the client's, the core's or the operating
  // system's own message, or the refusal's text.
  std::string message() const;
  // Database(...), Core(...), Io(...), Refused("...")
  std::string debug() const;

 private:
  EnrollmentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<db::ClientError> client_;
  std::optional<core::Error> core_;
  std::optional<IoError> io_;
};

}  // namespace grelk::web
