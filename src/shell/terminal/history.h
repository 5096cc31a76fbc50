#pragma once
// The line history of the interactive shell: at most 100 entries, no
// consecutive duplicates, no empty lines, no lines starting with white space
// and no lines that carry a secret. It is kept in memory and stored in the
// user's ".grelk_history" in our own "#V2" format.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/result.h"

namespace grelk::shell {

class History {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Offers a line; returns whether it was recorded.
  bool add(std::string_view line);
  const std::deque<std::string>& entries() const { return entries_; }

  // Adds the entries of a history file (in either format) through add().
  // Entries read before a failure stay.
  Result<void, IoError> load(const std::filesystem::path& path);
  // Rewrites the file whole, owner-only, under an exclusive lock.
  Result<void, IoError> save(const std::filesystem::path& path) const;

  // The file's text for the current entries.
  std::string serialize() const;

 private:
  std::deque<std::string> entries_;
};

// A value after --password, or a URL with a password in its user part.
bool carries_secret(std::string_view line);

// ".grelk_history" in HOME (when set and not empty), else in the account's
// home directory, else in the working directory.
std::filesystem::path history_path();

}  // namespace grelk::shell
