#pragma once
// Owner-only files for private keys and PKCS#12 files, and handing a
// directory tree to a service account.

#include <filesystem>
#include <string>

#include "common/error.h"
#include "core/bytes.h"
#include "core/result.h"

namespace grelk::common {

// The account set_ownership applies: a user and a group, each a name or a
// numeric id as chown accepts it.
struct FileOwner {
  std::string user;
  std::string group;
};

// Writes `data` to `path` so that only its owner can read or write it: the
// file is created or truncated and set to 0600 before any byte is written,
// also when it existed with wider permissions. A symbolic link at `path` is
// refused, never followed. No directory is created. Failures: Permission.
Result<void, Error> write_sensitive_file(const std::filesystem::path& path, ByteView data);

// Runs `chown -R -- user:group path` (no shell involved) and waits for it;
// chown's own messages go to the inherited standard streams. An operand
// beginning with "-" is refused. Failures: Permission.
Result<void, Error> set_ownership(const std::filesystem::path& path, const FileOwner& owner);

}  // namespace grelk::common
