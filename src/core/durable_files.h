#pragma once
// Putting bytes on disk so that they survive a crash: the one place that
// writes a whole buffer and syncs a file, a directory or a whole file
// system. A file is replaced by writing its successor under a name of its
// own, syncing it, renaming it over the old entry and syncing the
// directory: until the last step a crash leaves the old entry as it was
// (the save of state.json, safe_files' replacement, the restore's marker).
//
// Creating a new file below a state directory, given to the owner that
// directory asks for, is common::create_new_file_at (new_entries.h): only
// the common layer knows that owner. What it returns is written and synced
// with the functions here.

#include <filesystem>
#include <string_view>

#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"

namespace grelk::core {

// Writes every byte, repeating short and interrupted writes.
Result<void, IoError> write_all(int fd, ByteView bytes);
Result<void, IoError> write_all(int fd, std::string_view text);

// The file's data and metadata on disk (fsync).
Result<void, IoError> sync_file(int fd);
// The file's data and what is needed to read it back (fdatasync): enough
// for a file that only grows, such as a log appended to.
Result<void, IoError> sync_file_data(int fd);
// The directory's entries on disk, so that a name created, renamed or
// removed in it stays so. A file system that cannot sync a directory
// fails with EINVAL: the caller decides whether its entry may then stand
// unsynced (a replaced file may; a change's marker may not).
Result<void, IoError> sync_directory(int dir);
Result<void, IoError> sync_directory(const std::filesystem::path& dir);
// Everything written on the file system holding `fd` (syncfs): cheaper
// than syncing tens of thousands of files one by one.
Result<void, IoError> sync_file_system(int fd);

}  // namespace grelk::core
