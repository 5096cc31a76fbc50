#include "common/archive_reader.h"

#include <archive_entry.h>

#include <algorithm>

#include "common/libarchive_library.h"

namespace grelk::common {

IoError TarGzReader::error() const {
  const char* text = archive_error_string(archive_.get());
  return IoError::other(text ? text : "archive read failed");
}

Result<TarGzReader, IoError> TarGzReader::open(ByteView data) {
  if (auto missing = load_libarchive()) return unexpected(IoError::other(*missing));
  archive* a = archive_read_new();
  if (!a) return unexpected(IoError::other("archive reader could not be created"));
  TarGzReader reader(a);
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    return unexpected(reader.error());
  }
  // libarchive also reads a bare tar, or gzip inside gzip: a backup archive
  // is exactly one gzip layer over the tar stream.
  if (archive_filter_count(a) != 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return unexpected(IoError::other("invalid gzip header"));
  }
  return reader;
}

Result<bool, IoError> TarGzReader::next(TarMember& member) {
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(archive_.get(), &entry);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return unexpected(error());
  const char* path = archive_entry_pathname(entry);
  member.path = path ? path : "";
  member.mode = static_cast<std::uint32_t>(archive_entry_mode(entry));
  member.mtime = archive_entry_mtime(entry);
  member.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
  // A hard link carries the regular-file type in libarchive: test it first.
  if (archive_entry_hardlink(entry) != nullptr) {
    member.type = TarMember::Type::Hardlink;
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: member.type = TarMember::Type::File; break;
      case AE_IFDIR: member.type = TarMember::Type::Directory; break;
      case AE_IFLNK: member.type = TarMember::Type::Symlink; break;
      default: member.type = TarMember::Type::Other; break;
    }
  }
  return true;
}

Result<SecretBytes, IoError> TarGzReader::read_data() {
  // Read straight into the result, so no other buffer holds the bytes.
  constexpr std::size_t kChunk = 65536;
  SecretBytes out;
  std::size_t size = 0;
  for (;;) {
    if (out.size() - size < kChunk) out.resize(std::max(2 * out.size(), size + kChunk));
    const la_ssize_t n = archive_read_data(archive_.get(), out.data() + size, out.size() - size);
    if (n < 0) return unexpected(error());
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  out.resize(size);
  return out;
}

}  // namespace grelk::common
