#pragma once
// The failure of administrator enrollment: a database statement, the key
// and certificate core, the file system, or a refusal of this layer whose
// text is the whole message ("Unsupported algorithm: Ed25519").

#include <optional>
#include <string>

#include "core/error.h"
#include "core/io_error.h"
#include "core/variant_error.h"
#include "db/client_error.h"

namespace grelk::common {
class Error;
}

namespace grelk::web {

enum class EnrollmentErrorKind {
  Database,
  Core,
  Io,
  Refused,
};

class EnrollmentError : public VariantError<EnrollmentError, EnrollmentErrorKind> {
 public:
  // Implicit, so GRELK_TRY passes on a failure of the client or the core.
  EnrollmentError(db::ClientError error) : VariantError(Kind::Database, {}), client_(std::move(error)) {}
  EnrollmentError(core::Error error) : VariantError(Kind::Core, {}), core_(std::move(error)) {}
  static EnrollmentError io(IoError error);
  // A file that could not be written: the operating system's failure as Io,
  // a refusal of the file layer as Refused with its text.
  static EnrollmentError file(const common::Error& error);
  static EnrollmentError refused(std::string message) { return EnrollmentError(Kind::Refused, std::move(message)); }

  // message(): what the operator reads: the client's, the core's or the
  // operating system's own message, or the refusal's text.
  // debug(): Database(...), Core(...), Io(...), Refused("...")

 private:
  friend VariantError;
  static const VariantText kVariants[];

  EnrollmentError(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::optional<db::ClientError> client_;
  std::optional<core::Error> core_;
  std::optional<IoError> io_;
};

}  // namespace grelk::web
