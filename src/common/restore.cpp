#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/archive_reader.h"
#include "common/backup.h"
#include "common/encryption.h"
#include "common/file_io.h"
#include "core/log.h"

namespace grelk::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrigin = "grelk_common::backup";

Error io_error(IoError e) { return Error::io(std::move(e)); }

// The components of a member path that names something inside the target:
// relative, without "..", "." and empty components dropped. Nothing when
// the path could name anything else.
std::optional<std::vector<std::string>> member_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The space free for an unprivileged writer on the file system that holds
// `path`, or the nearest directory above it that exists.
std::optional<std::uint64_t> free_space(fs::path path) {
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == 0) return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (errno != ENOENT || !path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
    if (path.empty()) path = ".";
  }
}

// Refuses the whole data archive before anything is written when one member
// could land outside the target, is not a plain file or directory (a link
// would let a later member write through it) or would make a set-id program
// (by its header or by the mode the manifest records for it), and when the
// files would not fit in the space left where they go: a restore that ran
// out of space half-way would leave the target part old, part new, and the
// file it stopped at cut short.
Result<void, Error> check_members(ByteView data_archive, const BackupManifest& manifest, const fs::path& target_dir) {
  auto reader = TarGzReader::open(data_archive);
  if (!reader) return unexpected(io_error(reader.error()));
  TarMember member;
  std::uint64_t needed = 0;
  for (;;) {
    auto more = reader->next(member);
    if (!more) return unexpected(io_error(more.error()));
    if (!*more) break;
    needed += member.size;
    if (!member_components(member.path)) {
      return unexpected(Error::restore("Path traversal detected in backup archive: " + member.path));
    }
    if (member.type != TarMember::Type::File && member.type != TarMember::Type::Directory) {
      return unexpected(Error::restore("Link or special file in backup archive: " + member.path));
    }
    auto listed = manifest.files.find(to_utf8_lossy(member.path));
    const std::uint32_t listed_mode =
        listed != manifest.files.end() && listed->second.mode ? *listed->second.mode : 0;
    if (((member.mode | listed_mode) & (S_ISUID | S_ISGID)) != 0) {
      return unexpected(Error::restore("Set-user-id or set-group-id bit in backup archive: " + member.path));
    }
  }
  const auto available = free_space(target_dir);
  if (available && needed > *available) {
    return unexpected(Error::restore("Not enough space in " + target_dir.string() + " to restore the backup: " +
                                     std::to_string(needed) + " bytes needed, " + std::to_string(*available) +
                                     " available"));
  }
  return {};
}

// Opens (creating when missing) the directory `name` inside `parent`
// without following a symbolic link.
Result<UniqueFd, Error> enter_directory(int parent, const std::string& name) {
  // Never group- or other-writable, whatever the umask: others must not
  // place files among the restored keys.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return unexpected(io_error(IoError::last()));
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return unexpected(io_error(IoError::last()));
  return fd;
}

Result<void, Error> unpack_file(int parent, const std::string& name, const TarMember& member, ByteView content,
                                const BackupManifest& manifest) {
  // A new file replaces whatever stood there; O_EXCL with O_NOFOLLOW makes
  // sure the bytes land in that new file and nowhere a link points.
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return unexpected(io_error(IoError::last()));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return unexpected(io_error(IoError::last()));
  if (auto w = write_all(fd.get(), content); !w) return unexpected(io_error(w.error()));

  std::uint32_t mode = member.mode;
  const std::string key = to_utf8_lossy(member.path);
  if (auto listed = manifest.files.find(key); listed != manifest.files.end()) {
    auto written = read_secret_fd(fd.get());
    if (!written) return unexpected(io_error(written.error()));
    const std::string actual = calculate_checksum(written->view());
    if (actual != listed->second.checksum) {
      log::warn(kOrigin, "File checksum mismatch for " + member.path + ": expected " + listed->second.checksum +
                             ", got " + actual);
    }
    if (listed->second.mode) mode = *listed->second.mode;
  }
  // Time 0 is applied as one second after the epoch.
  const timespec times[2] = {{member.mtime == 0 ? 1 : member.mtime, 0}, {member.mtime == 0 ? 1 : member.mtime, 0}};
  if (::futimens(fd.get(), times) != 0) return unexpected(io_error(IoError::last()));
  // Permission bits only (a sticky bit is dropped), and last.
  if (::fchmod(fd.get(), mode & 0777) != 0) return unexpected(io_error(IoError::last()));
  return {};
}

Result<void, Error> unpack(ByteView data_archive, const fs::path& target_dir, const BackupManifest& manifest) {
  UniqueFd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return unexpected(io_error(IoError::last()));
  auto reader = TarGzReader::open(data_archive);
  if (!reader) return unexpected(io_error(reader.error()));
  // The directories of the member before, outermost first: the members of
  // one directory follow each other, so each is made and opened once rather
  // than once per member.
  std::vector<std::pair<std::string, UniqueFd>> open_dirs;
  TarMember member;
  for (;;) {
    auto more = reader->next(member);
    if (!more) return unexpected(io_error(more.error()));
    if (!*more) return {};
    const auto parts = *member_components(member.path);  // checked before unpacking began

    const std::size_t depth = parts.size() - 1;
    std::size_t same = 0;
    while (same < open_dirs.size() && same < depth && open_dirs[same].first == parts[same]) ++same;
    open_dirs.erase(open_dirs.begin() + static_cast<std::ptrdiff_t>(same), open_dirs.end());
    for (std::size_t i = same; i < depth; ++i) {
      const int at = open_dirs.empty() ? root.get() : open_dirs.back().second.get();
      UniqueFd entered = GRELK_TRY(enter_directory(at, parts[i]));
      open_dirs.emplace_back(parts[i], std::move(entered));
    }
    const int parent_fd = open_dirs.empty() ? root.get() : open_dirs.back().second.get();
    if (member.type == TarMember::Type::Directory) {
      GRELK_TRY(enter_directory(parent_fd, parts.back()));
      continue;
    }
    auto content = reader->read_data();
    if (!content) return unexpected(io_error(content.error()));
    GRELK_TRY_VOID(unpack_file(parent_fd, parts.back(), member, content->view(), manifest));
  }
}

}  // namespace

Result<BackupManifest, Error> restore_backup(const fs::path& backup_path, const fs::path& target_dir,
                                             std::optional<std::string_view> passphrase) {
  log::info(kOrigin, "Restoring backup from " + backup_path.string());
  // A plain backup holds keys as they are, an encrypted one once opened:
  // both stay in wiped memory, as does every member read from them.
  auto file = read_secret_file(backup_path);
  if (!file) return unexpected(io_error(file.error()));
  SecretBytes data = std::move(*file);
  // The container is told by its magic bytes alone, never by the file name.
  if (is_encrypted_container(data.view())) data = GRELK_TRY(decrypt_data(data.view(), passphrase));

  auto outer = TarGzReader::open(data.view());
  if (!outer) return unexpected(io_error(outer.error()));
  std::optional<BackupManifest> manifest;
  std::optional<SecretBytes> data_archive;
  TarMember member;
  for (;;) {
    auto more = outer->next(member);
    if (!more) return unexpected(io_error(more.error()));
    if (!*more) break;
    const std::string name = to_utf8_lossy(member.path);
    if (name != "manifest.json" && name != "data.tar.gz") continue;
    auto content = outer->read_data();
    if (!content) return unexpected(io_error(content.error()));
    if (name == "manifest.json") {
      manifest = GRELK_TRY(manifest_from_json(as_text(content->view())));
    } else {
      data_archive = std::move(*content);
    }
  }
  if (!manifest) return unexpected(Error::restore("Manifest not found in backup"));
  if (!data_archive) return unexpected(Error::restore("Data archive not found in backup"));

  const std::string actual = calculate_checksum(data_archive->view());
  if (actual != manifest->checksum) {
    return unexpected(
        Error::integrity("Backup checksum mismatch: expected " + manifest->checksum + ", got " + actual));
  }
  log::info(kOrigin, "Backup integrity verified");

  GRELK_TRY_VOID(check_members(data_archive->view(), *manifest, target_dir));
  if (auto made = make_directories(target_dir); !made) return unexpected(io_error(made.error()));
  GRELK_TRY_VOID(unpack(data_archive->view(), target_dir, *manifest));

  log::info(kOrigin, "Restore complete: " + std::to_string(manifest->files.size()) + " files restored to " +
                         target_dir.string());
  return std::move(*manifest);
}

}  // namespace grelk::common
