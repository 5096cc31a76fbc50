#include "common/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "common/encryption.h"
#include "common/file_io.h"
#include "common/safe_files.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "core/algo/digests.h"
#include "core/encoding/hex.h"
#include "core/log.h"

namespace grelk::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrigin = "grelk_common::backup";

constexpr std::string_view kArchiveNamePrefix = "grelk_backup_";
constexpr std::string_view kArchiveNameSuffix = ".tar.gz";

struct Entry {
  std::string name;
  bool sensitive;
};

// What a backup archives, in archive order: the entries of the table that a
// backup carries, with the CA directories after state.json, which names
// them. Only where to look is decided here; what is read is reached by the
// owner rule.
std::vector<Entry> selection(const StateDirectory& source, const std::vector<std::string>& state_ca_ids) {
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> taken;
  auto add = [&](std::string_view name, bool sensitive) {
    if (taken.emplace(name).second) entries.push_back({std::string(name), sensitive});
  };
  const std::set<std::string, std::less<>> ids(state_ca_ids.begin(), state_ca_ids.end());
  for (const TopEntry& entry : top_entries()) {
    if (!entry.in_backup) continue;
    add(entry.name, entry.sensitive);
    if (entry.name == kStateFileEntry) {
      for (const auto& name : ca_directories(source, ids)) add(name, true);
    }
  }
  return entries;
}

// A state directory is four levels deep (certs/<serial>/<file>); a member
// path fits in 100 bytes, so nothing far deeper could be archived.
constexpr std::size_t kMaxWalkDepth = 64;

bool is_gone(const Error& error) {
  return error.cause() && (error.cause()->code() == ENOENT || error.cause()->code() == ENXIO);
}

// A failure to open or read the entry at `path`, naming it: the system's
// reason alone ("Permission denied") does not say which of the files it was.
Error reading(const fs::path& path, Error error) {
  if (!error.cause() || error.cause()->code() == 0) return error;
  return Error::io(IoError::other("Failed to read " + path.string() + ": " + error.cause()->message()));
}

// A directory inside the walk that this user may not read is skipped, as
// the walk skips what it cannot read; a file that cannot be read stops the
// backup.
bool is_unreadable_directory(const StateDirectory& dir, const std::string& name, const Error& error) {
  struct stat st {};
  return error.cause() && error.cause()->code() == EACCES &&
         ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Archives every regular file below the directory, reached by the owner
// rule (a link another user owns, or a file, stops the backup with the
// refusal, as does a file linked in from elsewhere). A trusted link to a
// file is archived with its target's bytes under its own name; a link to a
// directory is not followed; other kinds of
// entries, and entries gone meanwhile, are skipped.
Result<void, Error> add_directory(OverlappedTarGzWriter& archive, std::map<std::string, FileInfo>& files,
                                  const StateDirectory& dir, const fs::path& relative, bool sensitive,
                                  std::size_t depth) {
  if (depth > kMaxWalkDepth) {
    return unexpected(Error::io(IoError::other("Directory nested too deeply: " + dir.path().string())));
  }
  auto names = dir.names();
  if (!names) return {};  // a directory the walk cannot read is skipped
  for (const std::string& name : *names) {
    auto opened = dir.open_entry(name, O_RDONLY | O_NONBLOCK);
    if (!opened) {
      if (is_gone(opened.error()) || is_unreadable_directory(dir, name, opened.error())) continue;
      return unexpected(reading(dir.path() / name, std::move(opened).error()));
    }
    if (S_ISDIR(opened->st.st_mode)) {
      if (opened->through_link) continue;
      const StateDirectory sub = dir.entered(name, std::move(*opened));
      GRELK_TRY_VOID(add_directory(archive, files, sub, relative / name, sensitive, depth + 1));
    } else if (S_ISREG(opened->st.st_mode)) {
      if (opened->linked_in) return unexpected(std::move(*opened->linked_in));
      GRELK_TRY_VOID(add_file_to_backup(archive, files, opened->fd.get(), opened->st, dir.path() / name,
                                        relative / name, sensitive));
    }
  }
  return {};
}

// Archives the entry `name` of the source directory: a file, or every file
// below a directory. One that is not there is skipped.
Result<void, Error> add_entry(OverlappedTarGzWriter& archive, std::map<std::string, FileInfo>& files,
                              const StateDirectory& source, const Entry& entry) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
  auto opened = source.open_entry(entry.name, O_RDONLY | O_NONBLOCK);
  if (!opened) {
    if (!is_gone(opened.error())) return unexpected(reading(source.path() / entry.name, std::move(opened).error()));
    log::debug(kOrigin, "Skipping non-existent path: " + (source.path() / entry.name).string());
    return {};
  }
  if (S_ISDIR(opened->st.st_mode)) {
    const StateDirectory dir = source.entered(entry.name, std::move(*opened));
    return add_directory(archive, files, dir, entry.name, entry.sensitive, 1);
  }
  // Its bytes are not the state directory's: a backup would hand them on.
  if (opened->linked_in) return unexpected(std::move(*opened->linked_in));
  return add_file_to_backup(archive, files, opened->fd.get(), opened->st, source.path() / entry.name, entry.name,
                            entry.sensitive);
}

// "%Y%m%d_%H%M%S" in UTC.
std::string file_stamp(UtcTime now) {
  const core::CivilDateTime c = now.civil();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u_%02u%02u%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

Result<void, Error> io(Result<void, IoError> r) {
  if (!r) return unexpected(Error::io(r.error()));
  return {};
}

template <typename T>
Result<T, Error> io_value(Result<T, IoError> r) {
  if (!r) return unexpected(Error::io(r.error()));
  return std::move(*r);
}

// calculate_checksum of the pieces joined.
Result<std::string, Error> checksum_of_pieces(const std::vector<SecretBytes>& pieces) {
  std::vector<ByteView> views;
  views.reserve(pieces.size());
  for (const auto& piece : pieces) views.emplace_back(piece.data(), piece.size());
  core::Sha256Digest digest{};
  if (!core::sha256_into(views, digest)) return unexpected(Error::backup("SHA-256 of the data archive failed"));
  return hex::encode(digest);
}

// Reads `fd` into `into` up to its end; the bytes read, or more than `into`
// holds when the file has more. A read that stops short exactly at
// `file_size` (the size fstat gave) is at the end: a regular file has no
// more bytes than its size, and asking again would cost a call per file.
Result<std::size_t, IoError> read_into(int fd, std::span<std::uint8_t> into, std::uint64_t file_size) {
  std::size_t size = 0;
  while (size < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + size, into.size() - size, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    if (n == 0) return size;
    size += static_cast<std::size_t>(n);
    if (size < into.size() && size == file_size) return size;
  }
  return size;
}

}  // namespace

std::string calculate_checksum(ByteView data) {
  core::Sha256Digest digest{};
  // Only an allocation failure inside OpenSSL gets here.
  if (!core::sha256_into(data, digest)) throw std::bad_alloc();
  return hex::encode(digest);
}

Result<void, Error> add_file_to_backup(OverlappedTarGzWriter& archive, std::map<std::string, FileInfo>& files, int fd,
                                       const struct stat& st, const fs::path& full_path,
                                       const fs::path& relative_path, bool sensitive) {
  // Key files and state.json hold keys: read into wiped memory. The mode
  // is the open file's, so it is the mode of the bytes archived.
  if (S_ISDIR(st.st_mode)) return unexpected(Error::io(IoError(EISDIR)));
  if (!S_ISREG(st.st_mode)) return unexpected(Error::io(IoError::other("Not a regular file: " + full_path.string())));
  const std::string member = relative_path.generic_string();
  // A backup restores keys and state, never programs that run as someone else.
  std::uint32_t mode = st.st_mode;
  if ((mode & (S_ISUID | S_ISGID)) != 0) {
    log::warn(kOrigin, "Set-user-id or set-group-id bit not archived for " + full_path.string());
    mode &= ~std::uint32_t{S_ISUID | S_ISGID};
  }

  // Read straight into the archive's buffer, with a byte to spare that
  // shows whether the file grew since fstat; one that did is read whole
  // on its own.
  const std::span<std::uint8_t> room = GRELK_TRY(io_value(archive.room(static_cast<std::uint64_t>(st.st_size) + 1)));
  const std::size_t size = GRELK_TRY(io_value(read_into(fd, room, static_cast<std::uint64_t>(st.st_size))));
  std::string checksum;
  std::uint64_t archived = size;
  if (size < room.size()) {
    checksum = calculate_checksum(ByteView(room.data(), size));
    GRELK_TRY_VOID(io(archive.commit(member, mode, size)));
  } else {
    auto data = read_secret_fd(fd);
    if (!data) return unexpected(Error::io(data.error()));
    checksum = calculate_checksum(data->view());
    archived = data->size();
    GRELK_TRY_VOID(io(archive.append_file(member, mode, data->view())));
  }
  const std::string key = to_utf8_lossy(member);
  log::debug(kOrigin, "Added to backup: " + member + " (" + checksum + ")");
  files[key] = FileInfo{key, std::move(checksum), archived, mode, sensitive};
  return {};
}

bool is_backup_archive_name(std::string_view name) {
  return name.starts_with(kArchiveNamePrefix) && name.ends_with(kArchiveNameSuffix);
}

namespace {

Result<fs::path, Error> checked_create(const fs::path& source_dir, const fs::path& output_dir, BackupType type,
                                       bool encrypt, std::optional<std::string_view> passphrase,
                                       const std::vector<std::string>& state_ca_ids) {
  log::info(kOrigin, "Creating " + std::string(debug_name(type)) + " backup of " + source_dir.string());
  // An output directory below the state directory (its own backups/, which
  // receives every key, above all), however the path names it, is reached
  // by its owner rule; another output directory is the operator's path.
  std::optional<StateDirectory> below_state;
  if (const auto below = entries_below(source_dir, output_dir)) {
    StateDirectory into = GRELK_TRY(StateDirectory::open(source_dir));
    for (const auto& name : *below) into = GRELK_TRY(into.make(name));
    below_state.emplace(std::move(into));
  } else if (auto made = make_directories(output_dir); !made) {
    return unexpected(Error::io(made.error()));
  }

  // A backup killed before its rename left every key it read in a
  // temporary file here, under an earlier run's name.
  auto locked = below_state ? lock_for_replacement(below_state->fd(), is_backup_archive_name)
                            : lock_for_replacement(output_dir, is_backup_archive_name);
  if (!locked) return unexpected(std::move(locked).error());

  const std::string name = std::string(kArchiveNamePrefix) + std::string(file_name_word(type)) + "_" +
                           file_stamp(UtcTime::now()) + (encrypt ? ".enc" : "") + std::string(kArchiveNameSuffix);
  const fs::path backup_path = output_dir / name;

  auto data_writer = OverlappedTarGzWriter::create();
  if (!data_writer) return unexpected(Error::io(data_writer.error()));
  std::map<std::string, FileInfo> files;

  // A source directory that does not exist holds nothing to archive.
  auto source = StateDirectory::open(source_dir);
  if (!source && !is_gone(source.error())) return unexpected(std::move(source).error());
  if (source) {
    for (const auto& entry : selection(*source, state_ca_ids)) GRELK_TRY_VOID(add_entry(**data_writer, files, *source, entry));
  }

  // The data archive stays in the pieces it was compressed into: it is
  // read once for its checksum and once into the backup file.
  auto data_archive = (*data_writer)->finish_in_pieces();
  if (!data_archive) return unexpected(Error::io(data_archive.error()));
  std::uint64_t data_size = 0;
  for (const auto& piece : *data_archive) data_size += piece.size();
  if (files.empty()) log::warn(kOrigin, "Backup of " + source_dir.string() + " archived no files");

  BackupManifest manifest;
  manifest.version = 1;
  manifest.created_at = UtcTime::now();  // after the data archive is finished
  manifest.source_dir = source_dir;
  manifest.grelk_version = std::string(kGrelkVersion);
  manifest.files = std::move(files);
  manifest.checksum = GRELK_TRY(checksum_of_pieces(*data_archive));
  manifest.encrypted = encrypt;
  manifest.backup_type = type;
  const std::string manifest_json = GRELK_TRY(manifest_to_json(manifest));

  auto padded = [](std::uint64_t size) { return 512 + (size + 511) / 512 * 512; };
  auto outer = TarGzWriter::create(padded(manifest_json.size()) + padded(data_size) + 1024);
  if (!outer) return unexpected(Error::io(outer.error()));
  GRELK_TRY_VOID(io(outer->append_file("manifest.json", 0644, as_bytes(manifest_json))));
  GRELK_TRY_VOID(io(outer->append_pieces("data.tar.gz", 0644, *data_archive, true)));
  data_archive->clear();
  auto archive = outer->finish();
  if (!archive) return unexpected(Error::io(archive.error()));

  // The archive stays in wiped memory; only the sealed form is not secret.
  Bytes sealed;
  if (encrypt) {
    if (!passphrase) return unexpected(Error::encryption("Passphrase required for encryption"));
    sealed = GRELK_TRY(encrypt_data(archive->view(), *passphrase));
  }
  const ByteView output = encrypt ? ByteView(sealed) : archive->view();

  // A second backup of the same kind within the same second has the same
  // name and replaces the first; it is written beside it (0600 from the
  // first byte) and renamed over it, so a failure leaves the first whole, and
  // never through a link planted under that name.
  if (below_state) {
    GRELK_TRY_VOID(replace_file_at(*below_state, name, output, FileMode::Secret));
  } else {
    GRELK_TRY_VOID(replace_file(backup_path, output, FileMode::Secret));
  }

  log::info(kOrigin, "Backup created: " + backup_path.string() + " (" + std::to_string(manifest.files.size()) +
                         " files, " + std::to_string(output.size()) + " bytes)");
  return backup_path;
}

}  // namespace

Result<fs::path, Error> create_backup(const fs::path& source_dir, const fs::path& output_dir, BackupType type,
                                      bool encrypt, std::optional<std::string_view> passphrase,
                                      const std::vector<std::string>& state_ca_ids) {
  try {
    return checked_create(source_dir, output_dir, type, encrypt, passphrase, state_ca_ids);
  } catch (const std::bad_alloc&) {
    // The backup file is only ever put in place whole: none was written.
    return unexpected(Error::backup("Out of memory: the backup needs more memory than this process may have"));
  }
}

}  // namespace grelk::common
