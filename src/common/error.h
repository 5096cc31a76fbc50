#pragma once
// The failure of every operation of the file and backup layer: owner-only
// files, ownership, backups, the backup container and restore. The shell
// wraps it as its security error. Callers match on kind(), never on the text.

#include <optional>
#include <string>

#include "core/io_error.h"
#include "core/variant_error.h"

namespace grelk::common {

// The numeric codes of the variants are part of the type's contract.
enum class ErrorKind {
  Io = 0,
  Json = 1,
  Backup = 2,
  Restore = 3,
  Integrity = 4,
  Encryption = 5,
  Decryption = 6,
  KeyDerivation = 7,
  Permission = 8,
  Installation = 9,
  Configuration = 10,
  Service = 11,
  UserGroup = 12,
  Other = 13,
};

class Error : public VariantError<Error, ErrorKind> {
 public:
  static Error io(IoError error);
  // The text of a JSON reader or writer failure.
  static Error json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Error backup(std::string text) { return {Kind::Backup, std::move(text)}; }
  static Error restore(std::string text) { return {Kind::Restore, std::move(text)}; }
  static Error integrity(std::string text) { return {Kind::Integrity, std::move(text)}; }
  static Error encryption(std::string text) { return {Kind::Encryption, std::move(text)}; }
  static Error decryption(std::string text) { return {Kind::Decryption, std::move(text)}; }
  static Error key_derivation(std::string text) { return {Kind::KeyDerivation, std::move(text)}; }
  static Error permission(std::string text) { return {Kind::Permission, std::move(text)}; }
  static Error installation(std::string text) { return {Kind::Installation, std::move(text)}; }
  static Error configuration(std::string text) { return {Kind::Configuration, std::move(text)}; }
  static Error service(std::string text) { return {Kind::Service, std::move(text)}; }
  static Error user_group(std::string text) { return {Kind::UserGroup, std::move(text)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }
  // A restore that ran out of memory: a Restore error told apart by
  // out_of_memory(), whatever another error's text may read.
  static Error restore_out_of_memory(std::string text) {
    Error e(Kind::Restore, std::move(text));
    e.out_of_memory_ = true;
    return e;
  }

  bool out_of_memory() const { return out_of_memory_; }

  // text() is empty for Io, whose text is its cause's.
  // message(): "Backup error: ...", "IO error: No such file or directory (os error 2)", ...
  // debug(): Restore("..."), Io(Os { code: 2, ... })

  // The wrapped I/O error of Io; nothing for every other variant.
  const std::optional<IoError>& cause() const { return io_; }

 private:
  friend VariantError;
  static const VariantText kVariants[];

  Error(Kind kind, std::string text) : VariantError(kind, std::move(text)) {}
  std::optional<std::string> own_message() const;
  std::optional<std::string> own_debug() const;

  std::optional<IoError> io_;
  bool out_of_memory_ = false;
};

}  // namespace grelk::common
