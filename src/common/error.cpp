#include "common/error.h"

#include "core/debug_text.h"

namespace grelk::common {
namespace {

struct VariantText {
  const char* name;
  const char* prefix;
};

// Indexed by Kind.
constexpr VariantText kTexts[] = {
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

}  // namespace

Error Error::io(IoError error) {
  Error e(Kind::Io, {});
  e.io_ = std::move(error);
  return e;
}

std::string Error::message() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  if (kind_ == Kind::Io) return t.prefix + io_->message();
  return t.prefix + text_;
}

std::string Error::debug() const {
  const VariantText& t = kTexts[static_cast<int>(kind_)];
  if (kind_ == Kind::Io) return "Io(" + io_->debug() + ")";
  return std::string(t.name) + "(" + debug_quote(text_) + ")";
}

}  // namespace grelk::common
