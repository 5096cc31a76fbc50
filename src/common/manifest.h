#pragma once
// The manifest of a backup: what was archived, with checksums, sizes and
// modes, and the checksum of the data archive. Written as two-space pretty
// JSON; read back with the field rules of the format (required keys,
// duplicate keys refused, unknown keys skipped, array form accepted).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "core/result.h"

namespace grelk::common {

enum class BackupType : std::uint8_t { Full = 0, CaOnly = 1, ConfigOnly = 2, PreUpgrade = 3 };

// "Full", "CaOnly", ... as log lines name the kind.
std::string_view debug_name(BackupType type);
// "full", "caonly", "configonly", "preupgrade": the manifest's text.
std::string_view manifest_text(BackupType type);
// "full", "ca", "config", "preupgrade": the word in the backup file's name.
std::string_view file_name_word(BackupType type);

struct FileInfo {
  std::string path;      // relative to the source directory, "/"-separated
  std::string checksum;  // 64 lower-case hex digits of SHA-256
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;  // the full mode word, file-type bits included
  bool sensitive = false;

  bool operator==(const FileInfo&) const = default;
};

struct BackupManifest {
  std::uint32_t version = 1;
  UtcTime created_at;
  std::filesystem::path source_dir;
  std::string grelk_version;
  std::map<std::string, FileInfo> files;
  std::string checksum;  // of the data.tar.gz member
  bool encrypted = false;
  BackupType backup_type = BackupType::Full;

  bool operator==(const BackupManifest&) const = default;
};

// The pretty JSON text. Json "path contains invalid UTF-8 characters" when
// the source directory is not UTF-8.
Result<std::string, Error> manifest_to_json(const BackupManifest& manifest);
// Json errors carry the reader's message ("missing field `checksum`", ...).
Result<BackupManifest, Error> manifest_from_json(std::string_view text);

}  // namespace grelk::common
