#pragma once
// Backups of a state directory: a gzip-compressed tar archive holding
// "manifest.json" and "data.tar.gz" (the archived files), optionally sealed
// in the password container, and its restore into a directory.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/archive_writer.h"
#include "common/error.h"
#include "common/manifest.h"
#include "core/bytes.h"
#include "core/result.h"

namespace grelk::common {

inline constexpr std::string_view kGrelkVersion = "0.3.0-beta.9";

// SHA-256 of `data` as 64 lower-case hex digits.
std::string calculate_checksum(ByteView data);

// Archives the selection found in `source_dir` into a new file
// "grelk_backup_<word>_<%Y%m%d_%H%M%S>[.enc].tar.gz" in `output_dir` and
// returns its path. The file is created 0600 and never replaces an existing
// one (a second backup of the same kind in the same second fails with Io).
// The selection: the service entries ("ca", "tls", ..., "ocsp"), then the
// shell's own files when present: "state.json", every CA's directory,
// "certs", "crls" and "audit.log".
Result<std::filesystem::path, Error> create_backup(const std::filesystem::path& source_dir,
                                                   const std::filesystem::path& output_dir, BackupType type,
                                                   bool encrypt, std::optional<std::string_view> passphrase);

// The per-file step of create_backup: reads `full_path` (following links),
// records its FileInfo under the relative path and appends its member.
Result<void, Error> add_file_to_backup(TarGzWriter& archive, std::map<std::string, FileInfo>& files,
                                       const std::filesystem::path& full_path,
                                       const std::filesystem::path& relative_path, bool sensitive);

// Checks and unpacks a backup into `target_dir` and returns its manifest.
// A container (told by its magic bytes) is opened with `passphrase`. Every
// member is checked before anything is written: absolute paths, ".."
// components, links, devices and FIFOs refuse the whole backup. Files are
// written without following symbolic links, created 0600 and given their
// recorded permission bits (mode & 0777) last.
Result<BackupManifest, Error> restore_backup(const std::filesystem::path& backup_path,
                                             const std::filesystem::path& target_dir,
                                             std::optional<std::string_view> passphrase);

}  // namespace grelk::common
