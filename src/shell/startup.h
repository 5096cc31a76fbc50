#pragma once
// The program from logging set-up to exit status: the command line, then
// the database road, one shell line (--command) or the interactive shell.

namespace grelk::shell {

// Returns the process exit status.
int run_program(int argc, char** argv);

}  // namespace grelk::shell
