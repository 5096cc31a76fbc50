#pragma once
// Owner-only files for private keys and PKCS#12 files, and handing a
// directory tree to a service account.

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/inside_links.h"
#include "core/bytes.h"
#include "core/result.h"

namespace grelk::common {

// The account set_ownership applies: a user and a group, each a name or a
// numeric id (a name first, as chown takes them); an empty one is left as
// it is.
struct FileOwner {
  std::string user;
  std::string group;
};

// What set_ownership did not change.
struct OwnershipLeft {
  std::vector<Error> refused;  // entries the state directory's owner rule refuses, each named
  std::vector<Error> failed;   // changes that failed, each naming its entry
  std::vector<std::string> linked_in;  // files of more than one link, as InsideLinks::must_leave names them
};

// Writes `data` to `path` so that only its owner can read or write it: the
// file is created or truncated and set to 0600 before any byte is written,
// also when it existed with wider permissions. A symbolic link at `path` is
// refused, never followed. No directory is created. Failures: Permission.
Result<void, Error> write_sensitive_file(const std::filesystem::path& path, ByteView data);

// How deep below the state directory set_ownership walks, far deeper than
// the shell makes its own entries; the security audit looks as deep, so
// that every entry it leaves is reported afterwards.
inline constexpr int kMaxOwnershipDepth = 64;

// Hands the state directory `path` and everything below it to `owner`: a
// walk that never follows a link, where each entry is opened by the state
// directory's owner rule (state_entries.h) and changed through that
// descriptor, so what changes hands is what was checked. An entry the rule
// refuses, there before the walk or planted while it runs, is left as it
// is, and so is everything below it: another user's link or file never
// becomes one the rule trusts. Links keep their owner: the operator's stay
// the operator's (followed out of the state directory only when the shell
// runs as its owner). A regular file with more than one link keeps its
// owner too, unless it is the state.json and state.json.bak pair
// (InsideLinks::must_leave, read on its descriptor right before the
// change; `inside`, counted by the caller before it looked at the files,
// words what is said of it). Failures: Permission (an unknown user or
// group, the directory cannot be opened or changed); what was left is
// returned.
Result<OwnershipLeft, Error> set_ownership(const std::filesystem::path& path, const FileOwner& owner,
                                           const InsideLinks& inside);

}  // namespace grelk::common
