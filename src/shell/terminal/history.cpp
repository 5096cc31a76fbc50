#include "shell/terminal/history.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/file_io.h"
#include "core/bytes.h"
#include "core/durable_files.h"
#include "core/encoding/utf8.h"
#include "shell/terminal/shell_words.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

constexpr std::string_view kHeader = "#V2";

// Decodes "\\n" and "\\\\"; a line with any other backslash sequence is
// taken as it stands.
std::string unescape(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == 'n') {
      out.push_back('\n');
    } else if (i + 1 < line.size() && line[i + 1] == '\\') {
      out.push_back('\\');
    } else {
      return std::string(line);
    }
    ++i;
  }
  return out;
}

std::string escape(std::string_view entry) {
  std::string out;
  for (char c : entry) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// The database client takes a password from the user part
// ("postgres://u:pw@host/db") and from a query parameter
// ("postgres://host/db?password=pw").
bool url_with_password(std::string_view word) {
  std::size_t scheme_end = word.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = word.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
  std::size_t query = rest.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view params = rest.substr(query + 1);
  params = params.substr(0, params.find('#'));
  while (!params.empty()) {
    std::size_t amp = params.find('&');
    if (params.substr(0, amp).starts_with("password=")) return true;
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
  }
  return false;
}

Result<std::string, IoError> read_locked(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return unexpected(IoError::last());
  if (::flock(fd.get(), LOCK_SH) != 0) return unexpected(IoError::last());
  Bytes bytes = GRELK_TRY(common::read_whole_fd(fd.get()));
  return std::string(as_text(bytes));
}

}  // namespace

bool History::add(std::string_view line) {
  if (line.empty() || white_space_length(line, 0) > 0) return false;
  if (!entries_.empty() && entries_.back() == line) return false;
  if (carries_secret(line)) return false;
  entries_.emplace_back(line);
  if (entries_.size() > kMaxEntries) entries_.pop_front();
  return true;
}

Result<void, IoError> History::load(const std::filesystem::path& path) {
  auto text = read_locked(path);
  if (!text) return unexpected(text.error());
  std::string_view rest = *text;
  bool first = true;
  bool escaped = false;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!utf8::is_valid(line)) return unexpected(IoError::other("stream did not contain valid UTF-8"));
    if (first) {
      first = false;
      if (line == kHeader) {
        escaped = true;
        continue;
      }
    }
    if (line.empty()) continue;
    add(escaped ? unescape(line) : std::string(line));
  }
  return {};
}

std::string History::serialize() const {
  std::string text(kHeader);
  text.push_back('\n');
  for (const auto& entry : entries_) {
    text += escape(entry);
    text.push_back('\n');
  }
  return text;
}

Result<void, IoError> History::save(const std::filesystem::path& path) const {
  mode_t previous = ::umask(0177);
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  int open_errno = errno;
  ::umask(previous);
  if (!fd.valid()) return unexpected(IoError(open_errno));
  // A file created earlier with wider permissions is narrowed too.
  if (::fchmod(fd.get(), 0600) != 0) return unexpected(IoError::last());
  if (::flock(fd.get(), LOCK_EX) != 0) return unexpected(IoError::last());
  if (::ftruncate(fd.get(), 0) != 0) return unexpected(IoError::last());
  return core::write_all(fd.get(), as_bytes(serialize()));
}

bool carries_secret(std::string_view line) {
  auto split = split_shell_words(line);
  std::vector<std::string> words;
  if (split) {
    words = std::move(*split);
  } else {
    // An unfinished line is still checked word by word.
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t start = rest.find_first_not_of(" \t\n");
      if (start == std::string_view::npos) break;
      rest = rest.substr(start);
      std::size_t end = rest.find_first_of(" \t\n");
      words.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--password" && i + 1 < words.size()) return true;
    if (word.starts_with("--password=")) return true;
    if (url_with_password(word)) return true;
  }
  return false;
}

std::filesystem::path history_path() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".grelk_history";
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir && *account->pw_dir) {
    return std::filesystem::path(account->pw_dir) / ".grelk_history";
  }
  return ".grelk_history";
}

}  // namespace grelk::shell
