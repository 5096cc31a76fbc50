/*
 * Holds the variant table and the Io-specific parts of Error. Each row pairs a variant's debug
 * name with its message prefix, in the order of ErrorKind's codes. Io is the one variant whose
 * message and debug form come from its wrapped cause instead of its text.
 */
#include "common/error.h"

namespace grelk::common {

// Rows follow ErrorKind's numeric order, Io at 0 and Other at 13. Other has an empty prefix, so
// its message is its text alone.
const VariantText Error::kVariants[] = {
    {"Io", "IO error: "},
    {"Json", "JSON error: "},
    {"Backup", "Backup error: "},
    {"Restore", "Restore error: "},
    {"Integrity", "Integrity check failed: "},
    {"Encryption", "Encryption error: "},
    {"Decryption", "Decryption error: "},
    {"KeyDerivation", "Key derivation error: "},
    {"Permission", "Permission error: "},
    {"Installation", "Installation error: "},
    {"Configuration", "Configuration error: "},
    {"Service", "Service error: "},
    {"UserGroup", "User/group error: "},
    {"Other", ""},
};

Error Error::io(IoError error) {
  // The text stays empty: an Io error's wording all comes from the stored cause.
  Error e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::optional<std::string> Error::own_message() const {
  // Only Io has its own message; nothing hands the wording back to the shared prefix-plus-text
  // form.
  if (io_) return io_->message();
  return std::nullopt;
}

std::optional<std::string> Error::own_debug() const {
  // Gives the Io debug form with the cause's debug text inside, as in Io(Os { code: 2, ... }).
  if (io_) return named(io_->debug());
  return std::nullopt;
}

}  // namespace grelk::common
