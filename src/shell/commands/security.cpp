#include "shell/commands/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/security.h"
#include "common/state_entries.h"
#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultAccount = "grelk";
// The previous copy of state.json holds every CA's private key too.
constexpr const char* kStateBackupFile = "state.json.bak";

std::string ok_mark() { return styled("[OK]", Style::plain_colour(Colour::Green)); }
std::string warn_mark() { return styled("[WARN]", kWarningStyle); }

std::string octal(unsigned bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", bits);
  return text;
}

// Readable by its owner and nothing else for anyone (owner write allowed).
bool key_bits_ok(unsigned bits) { return (bits & 0577) == 0400; }

bool writable_by_others(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

// A file or directory of the state while it is open; `fd` is an O_PATH
// descriptor for files (never a link followed unchecked), a readable one
// for directories.
struct Examined {
  int fd;
  fs::path path;      // in warnings
  std::string shown;  // in harden's lines: the name, or the path below the state directory
  struct stat st;
};

// What the audit reports and harden sets right, visited in the order both
// print it. Both see the same files through the same descriptors, so
// harden changes exactly what the audit looked at, never something swapped
// in by a link.
class Survey {
 public:
  virtual ~Survey() = default;
  // An entry that another user planted or that cannot be examined.
  virtual void refused(const std::string& text) = 0;
  // Every CA key.
  virtual void ca_key(const Examined& key) = 0;
  // state.json and state.json.bak.
  virtual void state_file(const Examined& file) = 0;
  // A directory below the state directory that others can write into.
  virtual void open_directory(const Examined& directory) = 0;
  // An issued key that fails the key rule (a link among them).
  virtual void issued_key(const Examined& key) = 0;
};

// Runs `visit` with `name` in `dir` open as an O_PATH descriptor, a link not
// followed; nothing when there is no such file or link.
void with_file(int dir, const std::string& name, const fs::path& path, const std::string& shown,
               const std::function<void(const Examined&)>& visit) {
  common::UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
  visit(Examined{fd.get(), path, shown, st});
}

// A directory entry of the state directory, opened as checked. Nothing when
// it is missing or no directory.
std::optional<common::UniqueFd> open_state_directory(const fs::path& state_dir, const std::string& name,
                                                     Survey& survey) {
  auto opened = common::open_state_entry(state_dir, name, O_RDONLY | O_DIRECTORY);
  if (opened) return std::move(opened).value();
  const auto& cause = opened.error().cause();
  if (!cause || (cause->code() != ENOENT && cause->code() != ENOTDIR)) survey.refused(opened.error().message());
  return std::nullopt;
}

// The names in a directory, in the order it yields them, "." and ".." left out.
std::vector<std::string> entries_of(int dir) {
  std::vector<std::string> names;
  const int copy = ::dup(dir);
  DIR* handle = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (handle == nullptr) {
    if (copy >= 0) ::close(copy);
    return names;
  }
  ::rewinddir(handle);
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(handle);
  return names;
}

// The directories the shell makes below the state directory are its
// entries and theirs (certs/<serial>, crls/<id>): those two levels, links
// not followed.
void survey_directories(int dir, const fs::path& path, const std::string& shown, int levels, Survey& survey) {
  for (const std::string& name : entries_of(dir)) {
    common::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!sub.valid() || ::fstat(sub.get(), &st) != 0) continue;
    const std::string sub_shown = shown.empty() ? name : shown + "/" + name;
    if (writable_by_others(st)) survey.open_directory(Examined{sub.get(), path / name, sub_shown, st});
    if (levels > 1) survey_directories(sub.get(), path / name, sub_shown, levels - 1, survey);
  }
}

void survey_state(const ShellState& state, Survey& survey) {
  const fs::path& dir = state.state_dir();
  for (const StoredCa* ca : state.list_cas()) {
    auto ca_dir = open_state_directory(dir, ca->id, survey);
    if (!ca_dir) continue;
    with_file(ca_dir->get(), "ca.key", dir / ca->id / "ca.key", "ca.key",
              [&](const Examined& key) { survey.ca_key(key); });
  }

  common::UniqueFd state_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state_dir.valid()) return;
  // state.json is one of the shell's checked entries (an operator's own
  // link to it is followed); its backup copy is never a link.
  if (auto file = common::open_state_entry(dir, common::kStateFileEntry, O_PATH)) {
    struct stat st {};
    if (::fstat(file->get(), &st) == 0) {
      survey.state_file(Examined{file->get(), dir / common::kStateFileEntry, common::kStateFileEntry, st});
    }
  } else if (!file.error().cause() || file.error().cause()->code() != ENOENT) {
    survey.refused(file.error().message());
  }
  with_file(state_dir.get(), kStateBackupFile, dir / kStateBackupFile, kStateBackupFile,
            [&](const Examined& file) { survey.state_file(file); });

  survey_directories(state_dir.get(), dir, "", 2, survey);

  auto certs = open_state_directory(dir, common::kCertsEntry, survey);
  if (!certs) return;
  for (const std::string& name : entries_of(certs->get())) {
    common::UniqueFd serial(::openat(certs->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!serial.valid()) continue;
    const std::string shown = std::string(common::kCertsEntry) + "/" + name + "/cert.key";
    with_file(serial.get(), "cert.key", dir / common::kCertsEntry / name / "cert.key", shown,
              [&](const Examined& key) {
                if (S_ISLNK(key.st.st_mode) || !key_bits_ok(key.st.st_mode & 0777)) survey.issued_key(key);
              });
  }
}

class AuditSurvey : public Survey {
 public:
  int issues = 0;

  void warn(const std::string& text) {
    print_line(warn_mark() + " " + escape_controls(text));
    ++issues;
  }
  void refused(const std::string& text) override { warn(text); }
  void ca_key(const Examined& key) override {
    const unsigned bits = key.st.st_mode & 0777;
    if (S_ISLNK(key.st.st_mode)) {
      warn(key.path.string() + " is a symbolic link");
    } else if (key_bits_ok(bits)) {
      print_line(ok_mark() + " " + escape_controls(key.shown) + " permissions OK (" + octal(bits) + ")");
    } else {
      warn(key.path.string() + " has insecure permissions (" + octal(bits) + ", should be 600)");
    }
  }
  void state_file(const Examined& file) override {
    if (S_ISLNK(file.st.st_mode)) {
      warn(file.path.string() + " is a symbolic link");
    } else if ((file.st.st_mode & 0077) != 0) {
      warn(file.path.string() + " has insecure permissions (" + octal(file.st.st_mode & 0777) + ", should be 600)");
    }
  }
  void open_directory(const Examined& directory) override {
    warn(directory.path.string() + " is writable by others (mode: " + octal(directory.st.st_mode & 0777) + ")");
  }
  void issued_key(const Examined& key) override {
    if (S_ISLNK(key.st.st_mode)) {
      warn(key.path.string() + " is a symbolic link");
    } else {
      warn(key.path.string() + " has insecure permissions (" + octal(key.st.st_mode & 0777) + ")");
    }
  }
};

// Sets the mode of the file behind an O_PATH descriptor. fchmod() does not
// take one; its /proc name reaches the very file that was examined.
Result<void, IoError> change_mode(int path_fd, mode_t mode) {
  const std::string name = "/proc/self/fd/" + std::to_string(path_fd);
  if (::chmod(name.c_str(), mode) != 0) return unexpected(IoError::last());
  return {};
}

class HardenSurvey : public Survey {
 public:
  int failures = 0;

  void fail(const std::string& text) {
    print_line(warn_mark() + " " + escape_controls(text));
    ++failures;
  }
  void refused(const std::string& text) override { fail(text); }
  void owner_only(const Examined& file) {
    if (S_ISLNK(file.st.st_mode)) {
      return fail("Failed to set " + file.path.string() + " permissions: it is a symbolic link");
    }
    if (auto changed = change_mode(file.fd, 0600); !changed) {
      return fail("Failed to set " + file.path.string() + " permissions: " + changed.error().message());
    }
    print_line(ok_mark() + " " + escape_controls(file.shown) + " permissions set to 600");
  }
  void ca_key(const Examined& key) override { owner_only(key); }
  void state_file(const Examined& file) override { owner_only(file); }
  void issued_key(const Examined& key) override { owner_only(key); }
  void open_directory(const Examined& directory) override {
    // As the shell makes its directories: never writable by group or others.
    const mode_t mode = directory.st.st_mode & 07755;
    if (::fchmod(directory.fd, mode) != 0) {
      return fail("Failed to set " + directory.path.string() + " permissions: " + IoError::last().message());
    }
    print_line(ok_mark() + " " + escape_controls(directory.shown) + " permissions set to " + octal(mode & 0777));
  }
};

CommandResult audit(const ShellState& state) {
  print_title("Security Audit");
  const fs::path& dir = state.state_dir();
  print_line("Scanning: " + escape_controls(dir.string()));
  print_line();
  AuditSurvey survey;

  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    const unsigned bits = st.st_mode & 0777;
    if ((bits & 0007) != 0) {
      survey.warn("State directory is world-accessible (mode: " + octal(bits) + ")");
    } else {
      print_line(ok_mark() + " State directory permissions OK (" + octal(bits) + ")");
    }
  }

  survey_state(state, survey);

  if (::geteuid() != 0) {
    print_line(ok_mark() + " Not running as root");
  } else {
    survey.warn("Running as root - consider using a dedicated service account");
  }

  print_line();
  if (survey.issues > 0) {
    print_line(styled("[!]", kWarningStyle) + " " + std::to_string(survey.issues) +
               " issue(s) found. Run 'security harden' to fix.");
  } else {
    print_styled_line("No security issues found.", kSuccessStyle);
  }
  print_line();
  return {};
}

CommandResult harden(const ShellState& state, const CommandArgs& args) {
  CommandWords words(args, 1);
  const std::string user = words.value({"--user"}).value_or(std::string(kDefaultAccount));
  const std::string group = words.value({"--group"}).value_or(std::string(kDefaultAccount));
  words.warn_unread("security harden");
  print_title("Security Hardening");
  const bool root = ::geteuid() == 0;
  if (!root) {
    print_styled_line("Warning: Not running as root. Some operations may fail.", kWarningStyle);
    print_line();
  }
  print_line("Applying security hardening...");
  print_line("  User:  " + escape_controls(user));
  print_line("  Group: " + escape_controls(group));
  print_line();

  // Every step is attempted whatever the earlier ones gave; a failed one
  // makes the whole command fail at the end.
  HardenSurvey survey;
  const fs::path& dir = state.state_dir();
  if (::chmod(dir.c_str(), 0750) == 0) {
    print_line(ok_mark() + " State directory permissions set to 750");
  } else {
    survey.fail("Failed to set state directory permissions: " + IoError::last().message());
  }

  survey_state(state, survey);

  if (root) {
    if (auto owned = common::set_ownership(dir, {user, group})) {
      print_line(ok_mark() + " Ownership set to " + escape_controls(user) + ":" + escape_controls(group));
    } else {
      survey.fail("Failed to set ownership: " + owned.error().message());
    }
  }

  print_line();
  if (survey.failures > 0) {
    print_styled_line("Hardening incomplete.", kWarningStyle);
    print_line();
    return unexpected(CommandError::other("Security hardening incomplete: " + std::to_string(survey.failures) +
                                          " step(s) failed"));
  }
  print_styled_line("Hardening complete.", kSuccessStyle);
  print_line();
  return {};
}

}  // namespace

CommandResult cmd_security(const ShellState& state, const CommandArgs& args) {
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (audit, harden)"));
  if (args[0] == "audit") {
    warn_unread_options(args, 1, "security audit");
    return audit(state);
  }
  if (args[0] == "harden") return harden(state, args);
  return unexpected(CommandError::unknown_command("security " + args[0]));
}

}  // namespace grelk::shell
