#pragma once
// An operating-system I/O error as the error types of every layer wrap it.

#include <string>

namespace grelk {

class IoError {
 public:
  // From an errno value.
  explicit IoError(int code) : code_(code) {}
  // An I/O failure without an errno (a short write, bad data in a stream).
  static IoError other(std::string message);
  static IoError last();  // from the current errno
  // A failure writing the file at `path`, the file named in its message:
  // "Failed to write PATH: Is a directory (os error 21)".
  static IoError writing(const std::string& path, const IoError& cause);

  int code() const { return code_; }
  // "No such file or directory (os error 2)", or the message of `other`.
  std::string message() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  std::string debug() const;

 private:
  int code_ = 0;
  std::string custom_;
};

}  // namespace grelk
