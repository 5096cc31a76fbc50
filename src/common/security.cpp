#include "common/security.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/state_entries.h"
#include "core/durable_files.h"
#include "core/log.h"

namespace grelk::common {
namespace {

constexpr std::string_view kOrigin = "grelk_common::security";

Error create_failed(const std::filesystem::path& path, int code) {
  return Error::permission("Failed to create sensitive file " + path.string() + ": " + IoError(code).message());
}

}  // namespace

Result<void, Error> write_sensitive_file(const std::filesystem::path& path, ByteView data) {
  // O_NOFOLLOW: a link planted at the path must not redirect a key file
  // elsewhere. The fchmod narrows a file that already existed before any
  // secret byte reaches it.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return unexpected(create_failed(path, errno));
  if (::fchmod(file.get(), 0600) != 0) return unexpected(create_failed(path, errno));
  if (auto written = core::write_all(file.get(), data); !written) {
    return unexpected(
        Error::permission("Failed to write sensitive file " + path.string() + ": " + written.error().message()));
  }
  log::debug(kOrigin, "Wrote sensitive file " + path.string() + " with mode 0600");
  return {};
}

namespace {

// The id `text` names: a name first, else a decimal number, as chown takes
// them; nothing for an empty text (left as it is).
template <typename Id, typename Entry>
Result<Id, std::string> account_id(const std::string& text, const char* what,
                                   int (*lookup)(const char*, Entry*, char*, std::size_t, Entry**),
                                   Id Entry::*id_field) {
  if (text.empty()) return static_cast<Id>(-1);
  std::vector<char> buffer(16384);
  Entry entry{};
  Entry* found = nullptr;
  int rc = 0;
  while ((rc = lookup(text.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc == 0 && found) return found->*id_field;
  if (text.find_first_not_of("0123456789") == std::string::npos && text.size() < 11) {
    const unsigned long number = std::stoul(text);
    if (number < static_cast<unsigned long>(static_cast<Id>(-1))) return static_cast<Id>(number);
  }
  return unexpected(std::string("unknown ") + what + " " + text);
}

bool is_gone(const Error& error) { return error.cause() && error.cause()->code() == ENOENT; }

// One walk of set_ownership.
struct Handover {
  uid_t uid;
  gid_t gid;
  int top;  // the state directory
  const InsideLinks& inside;
  // Files with more than one name, handed over at one of them: at the
  // others their new owner is one the rule did not trust when the walk began.
  std::set<std::pair<dev_t, ino_t>> handed;
  OwnershipLeft left;
};

void hand_over(const StateDirectory& dir, int depth, Handover& walk) {
  OwnershipLeft& left = walk.left;
  if (depth > kMaxOwnershipDepth) {
    left.failed.push_back(Error::permission("Failed to set ownership on " + dir.path().string() +
                                            ": nested too deeply"));
    return;
  }
  auto names = dir.names();
  if (!names) {
    left.failed.push_back(Error::permission("Failed to set ownership below " + dir.path().string() + ": " +
                                            names.error().message()));
    return;
  }
  for (const std::string& name : *names) {
    const std::filesystem::path path = dir.path() / name;
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        walk.handed.contains({st.st_dev, st.st_ino})) {
      continue;
    }
    // O_PATH | O_NOFOLLOW: a link is opened itself, and checked by its own owner.
    auto opened = dir.open_entry(name, O_PATH | O_NOFOLLOW);
    if (!opened) {
      if (is_gone(opened.error())) continue;
      if (opened.error().kind() == Error::Kind::Permission) {
        left.refused.push_back(std::move(opened).error());
      } else {
        left.failed.push_back(
            Error::permission("Failed to set ownership on " + path.string() + ": " + opened.error().message()));
      }
      continue;
    }
    if (S_ISLNK(opened->st.st_mode)) continue;
    if (auto leave = walk.inside.must_leave(walk.top, opened->fd.get(), path)) {
      left.linked_in.push_back(std::move(*leave));
      continue;
    }
    if (::fchownat(opened->fd.get(), "", walk.uid, walk.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      left.failed.push_back(
          Error::permission("Failed to set ownership on " + path.string() + ": " + IoError::last().message()));
      continue;
    }
    if (S_ISREG(opened->st.st_mode) && opened->st.st_nlink > 1) {
      walk.handed.insert({opened->st.st_dev, opened->st.st_ino});
    }
    if (!S_ISDIR(opened->st.st_mode)) continue;
    // The directory that was checked and changed, opened again to be read.
    UniqueFd readable(::openat(opened->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) {
      left.failed.push_back(
          Error::permission("Failed to set ownership below " + path.string() + ": " + IoError::last().message()));
      continue;
    }
    const StateDirectory sub = dir.entered(name, OpenedEntry{std::move(readable), opened->st, false});
    hand_over(sub, depth + 1, walk);
  }
}

}  // namespace

Result<OwnershipLeft, Error> set_ownership(const std::filesystem::path& path, const FileOwner& owner,
                                           const InsideLinks& inside) {
  const std::string path_text = path.string();
  auto refused = [&](const std::string& why) {
    return unexpected(Error::permission("Failed to set ownership on " + path_text + ": " + why));
  };
  const auto uid = account_id<uid_t, struct passwd>(owner.user, "user", ::getpwnam_r, &passwd::pw_uid);
  if (!uid) return refused(uid.error());
  const auto gid = account_id<gid_t, struct group>(owner.group, "group", ::getgrnam_r, &group::gr_gid);
  if (!gid) return refused(gid.error());
  auto root = StateDirectory::open(path);
  if (!root) return refused(root.error().message());
  if (::fchown(root->fd(), *uid, *gid) != 0) return refused(IoError::last().message());
  Handover walk{*uid, *gid, root->fd(), inside, {}, {}};
  hand_over(*root, 1, walk);
  log::debug(kOrigin, "Set ownership of " + path_text + " to " + owner.user + ":" + owner.group);
  return std::move(walk.left);
}

}  // namespace grelk::common
