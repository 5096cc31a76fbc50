/*
 * Builds the text forms of IoError. A code of 0 marks a message made by other; any other code is
 * an errno shown through strerror. writing folds its cause's message into a new custom error, so
 * the cause's code is not kept.
 */
#include "core/io_error.h"

#include <cerrno>
#include <cstring>

#include "core/debug_text.h"

namespace grelk {
namespace {

// Kind names for the diagnostic form; EACCES and EPERM share one, and any errno not listed gives
// Uncategorized.
const char* kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EPIPE: return "BrokenPipe";
    case ENOSPC: return "StorageFull";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EWOULDBLOCK: return "WouldBlock";
    default: return "Uncategorized";
  }
}

}  // namespace

IoError IoError::other(std::string message) {
  IoError e(0);
  e.custom_ = std::move(message);
  return e;
}

IoError IoError::last() { return IoError(errno); }

IoError IoError::writing(const std::string& path, const IoError& cause) {
  return other("Failed to write " + path + ": " + cause.message());
}

std::string IoError::message() const {
  // Code 0 means other built it, so custom_ is the whole message, even when empty.
  if (code_ == 0) return custom_;
  return std::string(std::strerror(code_)) + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug() const {
  if (code_ == 0) return "Custom { kind: Other, error: " + debug_quote(custom_) + " }";
  return "Os { code: " + std::to_string(code_) + ", kind: " + kind_name(code_) +
         ", message: " + debug_quote(std::strerror(code_)) + " }";
}

}  // namespace grelk
