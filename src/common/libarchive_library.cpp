// libarchive is opened when the first backup archive is read, not when the
// program starts. Linked in the ordinary way it brings libxml2, ICU, nettle,
// acl and four compressors with it, all bound at load time, and relocating
// them cost every grelk-shell run, whatever its command, about a quarter of
// its start-up; only reading a backup (restore, listing) uses it.
//
// The functions below carry libarchive's own names and signatures, so the
// archive reader is written against archive.h as usual: each one calls its
// namesake in the library, looked up once when it is opened. A libarchive
// function used elsewhere must be added to the list here (the link fails
// until it is).

#include "common/libarchive_library.h"

#include <archive.h>
#include <archive_entry.h>

#include "core/shared_library.h"

namespace grelk::common {
namespace {

#define GRELK_LIBARCHIVE_FUNCTIONS(X)  \
  X(archive_read_new)                  \
  X(archive_read_support_filter_gzip)  \
  X(archive_read_support_format_tar)   \
  X(archive_read_open_memory)          \
  X(archive_filter_count)              \
  X(archive_filter_code)               \
  X(archive_read_next_header)          \
  X(archive_read_data)                 \
  X(archive_error_string)              \
  X(archive_read_free)                 \
  X(archive_entry_pathname)            \
  X(archive_entry_mode)                \
  X(archive_entry_mtime)               \
  X(archive_entry_size_is_set)         \
  X(archive_entry_size)                \
  X(archive_entry_hardlink)            \
  X(archive_entry_filetype)

// The library's soname: the interface these declarations describe.
GRELK_FUNCTION_TABLE(Libarchive, "libarchive.so.13", "the archive library", GRELK_LIBARCHIVE_FUNCTIONS);

// The functions, for a caller that has a reader and so went through
// load_libarchive() first.
const Libarchive& functions() { return loaded_functions<Libarchive>(); }

}  // namespace

std::optional<std::string> load_libarchive() { return load_functions<Libarchive>(); }

}  // namespace grelk::common

using grelk::common::functions;

archive* archive_read_new() { return functions().archive_read_new(); }
int archive_read_support_filter_gzip(archive* a) { return functions().archive_read_support_filter_gzip(a); }
int archive_read_support_format_tar(archive* a) { return functions().archive_read_support_format_tar(a); }
int archive_read_open_memory(archive* a, const void* buff, size_t size) {
  return functions().archive_read_open_memory(a, buff, size);
}
int archive_filter_count(archive* a) { return functions().archive_filter_count(a); }
int archive_filter_code(archive* a, int n) { return functions().archive_filter_code(a, n); }
int archive_read_next_header(archive* a, archive_entry** entry) {
  return functions().archive_read_next_header(a, entry);
}
la_ssize_t archive_read_data(archive* a, void* buff, size_t size) {
  return functions().archive_read_data(a, buff, size);
}
const char* archive_error_string(archive* a) { return functions().archive_error_string(a); }
int archive_read_free(archive* a) { return functions().archive_read_free(a); }
const char* archive_entry_pathname(archive_entry* entry) { return functions().archive_entry_pathname(entry); }
mode_t archive_entry_mode(archive_entry* entry) { return functions().archive_entry_mode(entry); }
time_t archive_entry_mtime(archive_entry* entry) { return functions().archive_entry_mtime(entry); }
int archive_entry_size_is_set(archive_entry* entry) { return functions().archive_entry_size_is_set(entry); }
la_int64_t archive_entry_size(archive_entry* entry) { return functions().archive_entry_size(entry); }
const char* archive_entry_hardlink(archive_entry* entry) { return functions().archive_entry_hardlink(entry); }
mode_t archive_entry_filetype(archive_entry* entry) { return functions().archive_entry_filetype(entry); }
