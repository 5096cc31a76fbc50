#include "shell/commands/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/backup.h"
#include "common/state_entries.h"
#include "common/text.h"
#include "core/time/date_time.h"
#include "shell/commands/command_options.h"
#include "shell/commands/output_files.h"
#include "shell/state/intent.h"
#include "shell/terminal/prompt.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using common::BackupType;

fs::path backup_directory(const fs::path& state_dir) { return state_dir / common::kBackupsEntry; }

void warn(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The path of a directory as the file system takes it: "." for the empty path.
std::string directory_text(const fs::path& directory) { return directory.empty() ? "." : directory.string(); }

bool same_directory(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// The archive goes into the directory part of --output, never into the
// path itself: where that differs from what the operator may have meant
// (the final component is a directory of its own) or where the directory
// was made for the archive, they are told where it went.
void note_output_directory(const std::string& named, const fs::path& output, bool existed) {
  const std::string written_into =
      output.empty() ? std::string("the working directory") : escape_controls(output.string());
  struct stat st {};
  if (::stat(named.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !same_directory(named, directory_text(output))) {
    print_line("Note: " + escape_controls(named) +
               " is a directory, but --output names the archive: it was written into " + written_into);
  }
  if (!existed) print_line("Note: " + written_into + " did not exist and was created for the archive");
}

BackupType backup_type(const std::optional<std::string>& word) {
  if (!word || *word == "full") return BackupType::Full;
  if (*word == "ca-only") return BackupType::CaOnly;
  if (*word == "config-only") return BackupType::ConfigOnly;
  warn("Warning: unknown backup type \"" + escape_controls(*word) +
       "\" (expected full, ca-only or config-only); using full");
  return BackupType::Full;
}

// The backup directory receives every CA key, unencrypted unless -e is
// given: one that another user planted, or a link of theirs, is refused
// before the password prompt, and again once it is made.
CommandResult check_backup_directory(const fs::path& state_dir, bool make) {
  auto checked = make ? common::make_state_directory(state_dir, common::kBackupsEntry)
                      : common::check_state_entry(state_dir, common::kBackupsEntry);
  if (!checked) return unexpected(invalid_state("Backup failed: " + checked.error().message()));
  return {};
}

CommandResult backup_create(ShellState& state, const CommandArgs& args) {
  CommandWords words(args, 1);
  const bool encrypted = words.flag({"-e", "--encrypted"});
  const auto type_word = words.value({"--type"});
  const auto named_output = words.value({"-o", "--output"});
  const fs::path output = backup_output_directory(state.state_dir(), named_output);
  words.warn_unread("backup create");
  const BackupType type = backup_type(type_word);
  print_title("Creating Backup");
  // The state directory's backups/, however --output names it.
  const auto below = common::entries_below(state.state_dir(), output);
  const bool into_state = below && *below == std::vector<std::string>{common::kBackupsEntry};
  if (into_state) GRELK_TRY_VOID(check_backup_directory(state.state_dir(), false));

  std::optional<SecretString> password;
  if (encrypted) {
    password = GRELK_TRY(dialog_answer(
        Prompter().password("Backup password", PasswordConfirmation{"Confirm password", "Passwords don't match"})));
  }

  print_line("Source:     " + escape_controls(state.state_dir().string()));
  print_line("Type:       " + std::string(common::debug_name(type)));
  print_line("Encrypted:  " + std::string(encrypted ? "Yes" : "No"));
  print_line();

  if (into_state) GRELK_TRY_VOID(check_backup_directory(state.state_dir(), true));
  struct stat before {};
  const bool output_existed = ::stat(directory_text(output).c_str(), &before) == 0 || errno != ENOENT;
  // The backup is written beside its name and renamed into place: should a
  // kill come between, the next shell removes what was written (every key,
  // unencrypted unless -e) from backups/.
  std::optional<Intent> intent;
  if (into_state) {
    intent.emplace(GRELK_TRY(Intent::begin(state, IntentKind::ReplaceFiles, {{"in", common::kBackupsEntry}})));
  }
  // The CAs of the state.json archived: their directories are archived too.
  std::vector<std::string> ca_ids;
  for (const StoredCa* ca : state.list_cas()) ca_ids.push_back(ca->id);
  auto written = common::create_backup(
      state.state_dir(), output, type, encrypted,
      password ? std::optional<std::string_view>(std::string_view(*password)) : std::nullopt, ca_ids);
  if (!written) return unexpected(invalid_state("Backup failed: " + written.error().message()));
  if (intent) intent->done();

  print_styled_line("Backup created successfully!", kSuccessStyle);
  print_line("File: " + escape_controls(written->string()));
  if (named_output) note_output_directory(*named_output, output, output_existed);
  print_line();
  return {};
}

CommandResult backup_restore(ShellState& state, const CommandArgs& args) {
  if (args.size() < 2) return unexpected(CommandError::missing_argument("backup file path"));
  warn_unread_options(args, 2, "backup restore");
  const fs::path file = args[1];
  print_title("Restoring Backup");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return unexpected(CommandError::invalid_argument("Backup file not found: " + file.string()));
  }
  print_line("Backup file: " + escape_controls(file.string()));

  Prompter prompter;
  std::optional<SecretString> password;
  if (GRELK_TRY(dialog_answer(prompter.confirm("Is this backup encrypted?", false)))) {
    password = GRELK_TRY(dialog_answer(prompter.password("Backup password")));
  }
  print_line();
  print_styled_line("WARNING: Restore will overwrite existing CA state!", kWarningStyle);
  if (!GRELK_TRY(dialog_answer(prompter.confirm("Continue with restore?", false)))) {
    print_line("Restore cancelled.");
    return {};
  }

  // The backup's state.json is read here once, under the rules of
  // start-up, before anything is written; the records read are those the
  // shell keeps once the restore is complete.
  std::optional<PersistedState> restored_state;
  common::RestoreOptions options;
  options.check_state_file = [&](ByteView content) -> Result<std::vector<std::string>, common::StateFileRefusal> {
    try {
      auto parsed = parse_state_content(content);
      if (!parsed) {
        const IoError* cause = parsed.error().io_error();
        return unexpected(common::StateFileRefusal{parsed.error().message(), cause && cause->code() == ENOMEM});
      }
      // Each CA's directory is named after its id.
      std::vector<std::string> ca_ids;
      for (const auto& [id, ca] : parsed->cas) {
        ca_ids.push_back(id);
        ca_ids.push_back(ca.id);
      }
      restored_state = std::move(*parsed);
      return ca_ids;
    } catch (const std::bad_alloc&) {
      return unexpected(common::StateFileRefusal{{}, true});
    }
  };
  auto restored = common::restore_backup(
      file, state.state_dir(), password ? std::optional<std::string_view>(std::string_view(*password)) : std::nullopt,
      options);
  // Stopped once it began moving files, the restore leaves its marker: the
  // recovery that follows a failed command finishes it and reads the
  // records again, and while it cannot, no change saves the records held.
  if (!restored) return unexpected(invalid_state("Restore failed: " + restored.error().message()));
  if (auto adopted = state.adopt_restored(std::move(restored_state)); !adopted) {
    return unexpected(CommandError::state(std::move(adopted).error()));
  }

  print_line();
  print_styled_line("Backup restored successfully!", kSuccessStyle);
  print_line("Restored to: " + escape_controls(state.state_dir().string()));
  print_line();
  print_line("Note: The restored state is loaded.");
  print_line();
  return {};
}

// An archive name of create_backup, or one with the extension "grelk-backup".
bool is_backup_name(std::string_view name) {
  if (common::is_backup_archive_name(name)) return true;
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "grelk-backup";
}

// The text followed by spaces up to `width` characters; a longer text whole.
std::string cell(std::string_view text, std::size_t width) {
  std::size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  std::string out(text);
  if (characters < width) out.append(width - characters, ' ');
  return out;
}

std::string row(std::string_view name, std::string_view modified, std::string_view size) {
  return cell(name, 40) + " " + cell(modified, 15) + " " + cell(size, 10);
}

std::string modified_text(const struct stat& st) {
  const core::CivilDateTime c = core::UtcDateTime{st.st_mtim.tv_sec, 0}.civil();
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute);
  return text;
}

std::string size_text(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(st.st_size) / 1024.0);
  return text;
}

CommandResult backup_list(const ShellState& state) {
  print_title("Available Backups");
  const fs::path dir = backup_directory(state.state_dir());
  const common::StateDirectory root = GRELK_TRY(open_state_directory(state.state_dir()));
  auto backups = root.enter(common::kBackupsEntry);
  if (!backups) {
    const auto& cause = backups.error().cause();
    if (cause && cause->code() == ENOENT) {
      print_line("No backups found.");
      print_line("Backup directory: " + escape_controls(dir.string()));
      return {};
    }
    return unexpected(file_error(std::move(backups).error()));
  }
  auto names = backups->names();
  if (!names) return unexpected(file_error(std::move(names).error()));
  std::vector<std::string> rows;
  for (const std::string& name : *names) {
    if (!is_backup_name(name)) continue;
    std::string modified = "Unknown";
    std::string size = "Unknown";
    // Only what the owner rule allows is looked at.
    if (auto info = backups->open_entry(name, O_PATH)) {
      modified = modified_text(info->st);
      size = size_text(info->st);
    }
    rows.push_back(row(escape_controls(common::to_utf8_lossy(name)), modified, size));
  }

  if (rows.empty()) {
    print_line("No backups found in: " + escape_controls(dir.string()));
    print_line();
    return {};
  }
  print_line(row("Filename", "Modified", "Size"));
  print_line(std::string(70, '-'));
  for (const auto& line : rows) print_line(line);
  print_line();
  return {};
}

}  // namespace

fs::path backup_output_directory(const fs::path& state_dir, const std::optional<std::string>& output) {
  if (!output) return backup_directory(state_dir);
  // The path with its final component removed; "." inside the path and
  // trailing separators name no component.
  std::vector<fs::path> parts;
  for (const fs::path& part : fs::path(*output)) {
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.push_back(part);
  }
  const fs::path path(*output);
  const bool only_root = parts.size() == 1 && path.has_root_directory() && parts.front() == path.root_path();
  if (parts.empty() || only_root) return state_dir;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

CommandResult cmd_backup(ShellState& state, const CommandArgs& args) {
  if (args.empty()) return unexpected(CommandError::missing_argument("subcommand (create, restore, list)"));
  const std::string& subcommand = args[0];
  if (subcommand == "create") return backup_create(state, args);
  if (subcommand == "restore") return backup_restore(state, args);
  if (subcommand == "list") {
    warn_unread_options(args, 1, "backup list");
    return backup_list(state);
  }
  return unexpected(CommandError::unknown_command("backup " + subcommand));
}

}  // namespace grelk::shell
