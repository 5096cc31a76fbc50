#pragma once
// The interactive shell: banner, prompt "grelk> ", history in
// ".grelk_history", completion and hints; every line goes to the dispatcher.

#include "core/result.h"
#include "shell/line_editor.h"
#include "shell/state/shell_state.h"

namespace grelk::shell {

// Runs until exit, quit, end of input or a read failure. Fails only when the
// line editor cannot be set up on the terminal.
Result<void, EditorError> run_interactive(ShellState& state);

}  // namespace grelk::shell
