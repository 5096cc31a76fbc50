#pragma once
// Argon2 password hashes in the PHC string format, as other services store
// them: "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>", salt and hash in
// base64 without padding. The variant (argon2id, argon2i, argon2d), the
// version, the parameters and the output length all come from the string; a
// string without a version field is version 19 (libargon2's own decoder
// would take 16).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace grelk::shell {

class PasswordHash {
 public:
  // Reads the PHC structure: "$" identifier, optional "$v=" version,
  // optional "$" parameters "name=value,...", optional "$" salt and "$"
  // hash. The error text names what is malformed. Whether the identifier,
  // version and parameters are ones Argon2 supports is left to verify().
  static Result<PasswordHash, std::string> parse(std::string_view text);

  // True only when the hash is a supported Argon2 hash (argon2id, argon2i or
  // argon2d; version 16 or 19; parameters m, t and p and nothing else; a
  // salt and a hash) and the password hashes to it.
  bool verify(std::string_view password) const;

 private:
  PasswordHash() = default;

  std::string algorithm_;
  std::optional<std::uint32_t> version_;
  std::vector<std::pair<std::string, std::string>> parameters_;
  std::optional<Bytes> salt_;
  std::optional<Bytes> hash_;
};

}  // namespace grelk::shell
