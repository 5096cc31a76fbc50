#pragma once
// The shell command `db`: `db sync <url>` copies the local CAs, certificates
// with their revocations and each CA's latest CRL into the PostgreSQL
// database shared with the web service; `db status <url>` checks the
// connection and counts what the database holds. The URL is the command's
// own argument; --database-url and DATABASE_URL do not serve here.

#include <string_view>

#include "shell/commands/repl.h"

namespace grelk::shell {

// `db sync <url>`, `db status <url>`: the words after `db`; further words
// are ignored. Reads the state, never changes it.
CommandResult cmd_db(ShellState& state, const CommandArgs& args);

// The copy of the state into the database behind the URL. Every item gets
// its line; the command fails (after the summary) when any item could not
// be copied.
CommandResult sync_to_database(const ShellState& state, std::string_view url);
// The connection and the rows of ca_state and certificates.
CommandResult db_status(std::string_view url);

}  // namespace grelk::shell
