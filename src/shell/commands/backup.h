#pragma once
// The shell command `backup`: archives of the state directory, their
// restore into it and the list of the backup directory ("backups" in it).
// The archives themselves are the common layer's (create_backup,
// restore_backup).

#include <filesystem>
#include <optional>
#include <string>

#include "shell/commands/command_options.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

// `backup create [-e|--encrypted] [-o|--output <path>] [--type <kind>]`,
// `backup restore <file>`, `backup list`: the words after `backup`. A
// restore loads the state from disk again, so that no later change saves
// the records held before it over the restored ones.
CommandResult cmd_backup(ShellState& state, const CommandArgs& args);

// Where `backup create` writes: the directory part of the --output path
// (the empty path, meaning the working directory, for a bare file name, so
// that the archive is named as the operator gave its directory; the state
// directory when the path has no parent), else `<state_dir>/backups`.
std::filesystem::path backup_output_directory(const std::filesystem::path& state_dir,
                                              const std::optional<std::string>& output);

}  // namespace grelk::shell
