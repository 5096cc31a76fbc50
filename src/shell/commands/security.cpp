#include "shell/commands/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/inside_links.h"
#include "common/security.h"
#include "common/state_entries.h"
#include "common/state_layout.h"
#include "shell/commands/command_options.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultAccount = "grelk";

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
bool log_writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A file or directory of the state while it is open; `fd` is an O_PATH
// descriptor for files (never a link followed unchecked), a readable one
// for directories.
struct Examined {
  int fd;
  fs::path path;      // in warnings
  std::string shown;  // in harden's lines: the name, or the path below the state directory
  struct stat st;
  bool through_link = false;  // a trusted link was followed to it
};

// How deep the audit looks below the state directory for entries that the
// owner rule refuses: the shell's own go three levels down
// (certs/<serial>/<file>), a backup reads whatever the service directories
// hold. As deep as harden hands entries over: each one it leaves is
// reported afterwards.
constexpr int kMaxDepth = common::kMaxOwnershipDepth;

// What the audit reports and harden sets right, visited in the order both
// print it. Both see the same files through the same descriptors, so
// harden changes exactly what the audit looked at, never something swapped
// in by a link.
class Survey {
 public:
  virtual ~Survey() = default;
  // An entry that the state directory's owner rule refuses (another user's
  // entry or link), one that cannot be examined, or a file of more than one
  // link; each told once.
  void refused(const std::string& text) {
    if (told_.insert(text).second) report_refused(text);
  }
  // The names of each file of more than one link met inside, counted
  // before any file is looked at: the audit reports a file linked in from
  // elsewhere by it, and it words what harden says of such a file.
  common::InsideLinks inside;
  // The state directory, open while the survey runs.
  int top = -1;
  // Every CA key.
  virtual void ca_key(const Examined& key) = 0;
  // The files at the top that hold every key: state.json and its copies.
  virtual void state_file(const Examined& file) = 0;
  // audit.log.
  virtual void audit_log(const Examined& log) = 0;
  // A directory below the state directory that others can write into.
  virtual void open_directory(const Examined& directory) = 0;
  // An issued key that fails the key rule (a link among them).
  virtual void issued_key(const Examined& key) = 0;

 protected:
  virtual void report_refused(const std::string& text) = 0;

 private:
  std::set<std::string> told_;
};

// Runs `visit` with `name` in `dir` open as an O_PATH descriptor, a link not
// followed; nothing when there is no such file or link, or when it is
// someone else's (the walk below reports that).
void with_file(const common::StateDirectory& dir, const std::string& name, const std::string& shown,
               const std::function<void(const Examined&)>& visit) {
  auto file = dir.open_entry(name, O_PATH | O_NOFOLLOW);
  if (!file) return;
  if (!S_ISREG(file->st.st_mode) && !S_ISLNK(file->st.st_mode)) return;
  visit(Examined{file->fd.get(), dir.path() / name, shown, file->st});
}

bool is_missing(const common::Error& error) {
  const auto& cause = error.cause();
  return cause && (cause->code() == ENOENT || cause->code() == ENOTDIR);
}

// A directory entry of `dir`, entered by the owner rule. Nothing when it is
// missing or no directory; a refusal is reported.
std::optional<common::StateDirectory> enter_directory(const common::StateDirectory& dir, const std::string& name,
                                                      Survey& survey) {
  auto entered = dir.enter(name);
  if (entered) return std::move(entered).value();
  if (!is_missing(entered.error())) survey.refused(entered.error().message());
  return std::nullopt;
}

// Every entry below the state directory, links not followed, checked by
// the owner rule; and the directories others can write into among the
// shell's (its entries and theirs, such as certs/<serial> and crls/<id>).
void survey_entries(const common::StateDirectory& dir, const std::string& shown, int level, Survey& survey) {
  auto names = dir.names();
  if (!names) return;
  for (const std::string& name : *names) {
    auto examined = dir.examine(name);
    if (!examined) {
      if (examined.error().kind() == common::Error::Kind::Permission) survey.refused(examined.error().message());
      continue;
    }
    if (!*examined || !S_ISDIR((*examined)->st_mode)) continue;
    auto sub = enter_directory(dir, name, survey);
    struct stat st {};
    if (!sub || ::fstat(sub->fd(), &st) != 0) continue;
    const std::string sub_shown = shown.empty() ? name : shown + "/" + name;
    if (level <= 2 && writable_by_others(st)) survey.open_directory(Examined{sub->fd(), sub->path(), sub_shown, st});
    if (level < kMaxDepth) survey_entries(*sub, sub_shown, level + 1, survey);
  }
}

// An entry of the state directory opened by the owner rule as an O_PATH
// descriptor (a trusted link followed), visited when it is a file.
void with_state_file(const common::StateDirectory& root, const char* name, Survey& survey,
                     const std::function<void(const Examined&)>& visit) {
  auto file = root.open_entry(name, O_PATH);
  if (!file) {
    if (!is_missing(file.error())) survey.refused(file.error().message());
    return;
  }
  if (S_ISREG(file->st.st_mode)) {
    visit(Examined{file->fd.get(), root.path() / name, name, file->st, file->through_link});
  }
}

// The CA directories: those of the state's CAs in their order, then the
// others holding a CA's certificate or key, by name.
std::vector<std::string> ca_directories(const ShellState& state, const common::StateDirectory& root) {
  std::vector<std::string> ordered;
  std::set<std::string, std::less<>> ids;
  for (const StoredCa* ca : state.list_cas()) {
    if (ids.insert(ca->id).second && !common::is_reserved_top_name(ca->id)) ordered.push_back(ca->id);
  }
  for (auto& name : common::ca_directories(root, ids)) {
    if (!ids.contains(name)) ordered.push_back(std::move(name));
  }
  return ordered;
}

void survey_state(const ShellState& state, Survey& survey) {
  auto root = common::StateDirectory::open(state.state_dir());
  if (!root) return;
  survey.top = root->fd();
  survey.inside = common::InsideLinks::count(*root, kMaxDepth);
  for (const auto& found : survey.inside.found_outside()) {
    survey.refused(survey.inside.described(found.path, found.st));
  }
  for (const std::string& id : ca_directories(state, *root)) {
    auto ca_dir = enter_directory(*root, id, survey);
    if (!ca_dir) continue;
    with_file(*ca_dir, common::kCaKeyFile, common::kCaKeyFile, [&](const Examined& key) { survey.ca_key(key); });
  }

  // state.json is one of the shell's checked entries (an operator's own
  // link to it is followed); its copies are never links.
  for (const common::TopEntry& entry : common::top_entries()) {
    if (!entry.holds_keys) continue;
    const std::string name(entry.name);
    auto visit = [&](const Examined& file) { survey.state_file(file); };
    if (name == common::kStateFileEntry) {
      with_state_file(*root, common::kStateFileEntry, survey, visit);
    } else {
      with_file(*root, name, name, visit);
    }
  }
  with_state_file(*root, common::kAuditLogEntry, survey, [&](const Examined& log) { survey.audit_log(log); });

  survey_entries(*root, "", 1, survey);

  auto certs = enter_directory(*root, common::kCertsEntry, survey);
  if (!certs) return;
  auto names = certs->names();
  if (!names) return;
  for (const std::string& name : *names) {
    auto serial = certs->enter(name);
    if (!serial) continue;
    const std::string shown = std::string(common::kCertsEntry) + "/" + name + "/cert.key";
    with_file(*serial, "cert.key", shown, [&](const Examined& key) {
      if (S_ISLNK(key.st.st_mode) || !key_bits_ok(key.st.st_mode & 0777)) survey.issued_key(key);
    });
  }
}

class AuditSurvey : public Survey {
 public:
  int issues = 0;

  // True for a file linked in from elsewhere at its own name, once it is
  // named.
  bool linked_in(const Examined& file) {
    if (file.through_link || !inside.linked_from_outside(file.st)) return false;
    refused(inside.described(file.path, file.st));
    return true;
  }

  void warn(const std::string& text) {
    print_line(warn_mark() + " " + escape_controls(text));
    ++issues;
  }
  void report_refused(const std::string& text) override { warn(text); }
  void ca_key(const Examined& key) override {
    if (linked_in(key)) return;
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
    if (linked_in(file)) return;
    if (S_ISLNK(file.st.st_mode)) {
      warn(file.path.string() + " is a symbolic link");
    } else if ((file.st.st_mode & 0077) != 0) {
      warn(file.path.string() + " has insecure permissions (" + octal(file.st.st_mode & 0777) + ", should be 600)");
    }
  }
  void audit_log(const Examined& log) override {
    if (!linked_in(log) && log_writable_by_others(log.st)) {
      warn(log.path.string() + " is writable by group or others (mode: " + octal(log.st.st_mode & 0777) +
           ", should be 644)");
    }
  }
  void open_directory(const Examined& directory) override {
    warn(directory.path.string() + " is writable by others (mode: " + octal(directory.st.st_mode & 0777) + ")");
  }
  void issued_key(const Examined& key) override {
    if (linked_in(key)) return;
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
  void report_refused(const std::string& text) override { fail(text); }
  // True for a file that must keep its mode, once it is named: one of more
  // than one link, however it was reached, read on its descriptor now.
  bool left(const Examined& file) {
    auto leave = inside.must_leave(top, file.fd, file.path);
    if (!leave) return false;
    refused(*leave);
    return true;
  }
  void owner_only(const Examined& file) {
    if (left(file)) return;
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
  // Anyone who can write the audit log can append entries or cut its tail.
  void audit_log(const Examined& log) override {
    if (!log_writable_by_others(log.st) || left(log)) return;
    if (auto changed = change_mode(log.fd, 0644); !changed) {
      return fail("Failed to set " + log.path.string() + " permissions: " + changed.error().message());
    }
    print_line(ok_mark() + " " + escape_controls(log.shown) + " permissions set to 644");
  }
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
    // What the owner rule refuses keeps its owner, so every command goes
    // on refusing it; each is named.
    const std::string account = escape_controls(user) + ":" + escape_controls(group);
    if (auto owned = common::set_ownership(dir, {user, group}, survey.inside); !owned) {
      survey.fail("Failed to set ownership: " + owned.error().message());
    } else if (owned->refused.empty() && owned->failed.empty() && owned->linked_in.empty()) {
      print_line(ok_mark() + " Ownership set to " + account);
    } else {
      for (const auto& refusal : owned->refused) survey.fail("Ownership left unchanged: " + refusal.message());
      for (const auto& failure : owned->failed) survey.fail(failure.message());
      // Named above already, unless linked in while harden ran.
      for (const auto& linked : owned->linked_in) survey.refused(linked);
      print_line(warn_mark() + " Ownership set to " + account + " except where named above");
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
