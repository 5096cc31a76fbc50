#pragma once
// The shell command `ceremony`: reports on key-ceremony files and adds signed
// approvals to them. Planning and executing a ceremony belong to the separate
// planner tool (grelk-tui), which `plan` and `execute` only point to; the
// shell never decrypts a payload or runs a ceremony step.

#include <filesystem>
#include <string>

#include "ceremony/format.h"
#include "shell/commands/repl.h"

namespace grelk::shell {

// `ceremony plan`, `ceremony verify <file>`, `ceremony execute <file>`,
// `ceremony approve <file> --key <pem>`: the words after `ceremony`.
CommandResult cmd_ceremony(const CommandArgs& args);

// Reads and decodes a ceremony file. Errors: Io (the file cannot be read),
// State/Invalid "Failed to load ceremony file: {}" (it does not decode).
Result<ceremony::CeremonyFile, CommandError> load_ceremony_file(const std::filesystem::path& path);

// "2/3": the approvals that count (one per key) and the required number.
std::string approvals_text(const ceremony::CeremonyFile& file);

}  // namespace grelk::shell
