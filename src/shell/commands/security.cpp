#include "shell/commands/security.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/security.h"
#include "shell/commands/command_options.h"
#include "shell/style.h"
#include "shell/text.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultAccount = "grelk";
// The state file and its previous copy hold every CA's private key.
constexpr std::string_view kStateFiles[] = {"state.json", "state.json.bak"};

std::string ok_mark() { return styled("[OK]", Style::plain_colour(Colour::Green)); }
std::string warn_mark() { return styled("[WARN]", kWarningStyle); }

std::string octal(unsigned bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", bits);
  return text;
}

// The permission bits of the file (links followed), or nothing when its
// metadata cannot be read.
std::optional<unsigned> permission_bits(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

// Readable by its owner and nothing else for anyone (owner write allowed).
bool key_bits_ok(unsigned bits) { return (bits & 0577) == 0400; }

// The entries of `certs` in the order the directory yields them; none when
// it cannot be read.
std::vector<std::string> certificate_directories(const fs::path& certs) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(certs.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<fs::path> ca_key_paths(const ShellState& state) {
  std::vector<fs::path> paths;
  for (const StoredCa* ca : state.list_cas()) paths.push_back(state.state_dir() / ca->id / "ca.key");
  return paths;
}

CommandResult audit(const ShellState& state) {
  print_title("Security Audit");
  const fs::path& dir = state.state_dir();
  print_line("Scanning: " + dir.string());
  print_line();
  int issues = 0;
  auto warn = [&](const std::string& text) {
    print_line(warn_mark() + " " + text);
    ++issues;
  };

  if (auto bits = permission_bits(dir)) {
    if ((*bits & 0007) != 0) {
      warn("State directory is world-accessible (mode: " + octal(*bits) + ")");
    } else {
      print_line(ok_mark() + " State directory permissions OK (" + octal(*bits) + ")");
    }
  }

  for (const fs::path& key : ca_key_paths(state)) {
    auto bits = permission_bits(key);
    if (!bits) continue;
    if (key_bits_ok(*bits)) {
      print_line(ok_mark() + " " + key.filename().string() + " permissions OK (" + octal(*bits) + ")");
    } else {
      warn(escape_controls(key.string()) + " has insecure permissions (" + octal(*bits) + ", should be 600)");
    }
  }

  for (std::string_view name : kStateFiles) {
    const fs::path file = dir / name;
    auto bits = permission_bits(file);
    if (bits && (*bits & 0077) != 0) warn(file.string() + " has insecure permissions (" + octal(*bits) + ", should be 600)");
  }

  const fs::path certs = dir / "certs";
  for (const std::string& entry : certificate_directories(certs)) {
    const fs::path key = certs / entry / "cert.key";
    auto bits = permission_bits(key);
    if (bits && !key_bits_ok(*bits)) {
      warn(escape_controls(key.string()) + " has insecure permissions (" + octal(*bits) + ")");
    }
  }

  if (::geteuid() != 0) {
    print_line(ok_mark() + " Not running as root");
  } else {
    warn("Running as root - consider using a dedicated service account");
  }

  print_line();
  if (issues > 0) {
    print_line(styled("[!]", kWarningStyle) + " " + std::to_string(issues) +
               " issue(s) found. Run 'security harden' to fix.");
  } else {
    print_styled_line("No security issues found.", kSuccessStyle);
  }
  print_line();
  return {};
}

CommandResult harden(const ShellState& state, const CommandArgs& args) {
  const std::string user = option_value(args, {"--user"}).value_or(std::string(kDefaultAccount));
  const std::string group = option_value(args, {"--group"}).value_or(std::string(kDefaultAccount));
  print_title("Security Hardening");
  const bool root = ::geteuid() == 0;
  if (!root) {
    print_styled_line("Warning: Not running as root. Some operations may fail.", kWarningStyle);
    print_line();
  }
  print_line("Applying security hardening...");
  print_line("  User:  " + user);
  print_line("  Group: " + group);
  print_line();

  // Every step is attempted whatever the earlier ones gave; a failed one
  // makes the whole command fail at the end.
  int failures = 0;
  const fs::path& dir = state.state_dir();
  if (::chmod(dir.c_str(), 0750) == 0) {
    print_line(ok_mark() + " State directory permissions set to 750");
  } else {
    print_line(warn_mark() + " Failed to set state directory permissions: " + IoError::last().message());
    ++failures;
  }

  std::vector<fs::path> owner_only = ca_key_paths(state);
  for (std::string_view name : kStateFiles) owner_only.push_back(dir / name);
  for (const fs::path& file : owner_only) {
    if (!permission_bits(file)) continue;
    if (::chmod(file.c_str(), 0600) == 0) {
      print_line(ok_mark() + " " + file.filename().string() + " permissions set to 600");
    } else {
      print_line(warn_mark() + " Failed to set " + escape_controls(file.string()) +
                 " permissions: " + IoError::last().message());
      ++failures;
    }
  }

  if (root) {
    if (auto owned = common::set_ownership(dir, {user, group})) {
      print_line(ok_mark() + " Ownership set to " + user + ":" + group);
    } else {
      print_line(warn_mark() + " Failed to set ownership: " + escape_controls(owned.error().message()));
      ++failures;
    }
  }

  print_line();
  print_styled_line("Hardening complete.", kSuccessStyle);
  print_line();
  if (failures > 0) {
    return unexpected(CommandError::other("Security hardening incomplete: " + std::to_string(failures) +
                                          " step(s) failed"));
  }
  return {};
}

}  // namespace

CommandResult cmd_security(const ShellState& state, const CommandArgs& args) {
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (audit, harden)"));
  if (args[0] == "audit") return audit(state);
  if (args[0] == "harden") return harden(state, args);
  return unexpected(CommandError::unknown_command("security " + args[0]));
}

}  // namespace grelk::shell
