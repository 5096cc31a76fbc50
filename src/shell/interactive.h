#pragma once
// The interactive shell: banner, prompt "grelk> ", history in
// ".grelk_history", completion and hints; every line goes to the dispatcher.

#include "core/result.h"
#include "shell/terminal/line_editor.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {

// How the shell ended: by exit, quit or end of input, or because a line
// could not be read (reported on standard error already).
enum class SessionEnd { Finished, ReadFailed };

// Runs until exit, quit, end of input or a read failure. Fails only when the
// line editor cannot be set up on the terminal.
Result<SessionEnd, EditorError> run_interactive(ShellState& state);

}  // namespace grelk::shell
