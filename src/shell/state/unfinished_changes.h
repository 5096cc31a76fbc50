#pragma once
// Every change that a kill (or a failure half-way) can leave unfinished, and
// what becomes of it. Read this first: each kind is marked on disk by the
// command before its first step, and one function, recover_unfinished_changes,
// finishes or undoes the kinds below the state directory. It runs when the
// lock is taken (ShellState::load), before each command that changes the
// state (the interactive shell's too) and after a command that failed
// (ShellState::recover, from the dispatcher), never from a destructor.
//
// | Kind | Marked by | Written by | The next command | When it cannot finish |
// |------|-----------|------------|------------------|-----------------------|
// | Restore | `restore.pending` naming `restore.staging/` (the staging directory alone before the marker) | `backup restore` (common::restore_backup), once every member is staged and on disk | finishes: moves the rest of the staging directory over the live entries, state.json last, removes the staging directory and then the marker, then reads the records again; a staging directory without its marker is dropped (undo: that restore never began) | the marker stays; at start-up nothing is read and the shell stops with why; in a running shell changing commands are refused with why, reading ones run on the records held |
// | Command | `intent.pending` (shell/state/intent.h: five kinds) | `cert issue`, `ca init`, `cert revoke`, `crl generate`/`import`, `cert export --pfx` and `backup create` into the state directory | issue, create-ca: undo (directory removed by identity, counter saved raised); revoke: finish (audit entry appended, marker kept until it is in); write-crl: finish (numbered copy written again); replace-files: finish (leftovers removed) | the marker stays; the message names the marker, the entry and why, and what the operator can do; reading commands run, every other is refused with it |
// | Save | the fixed `state.json.tmp` | ShellState::save, before its rename | undo: removed (state.json is the old file or the new one, whole) | nothing to refuse: the next save writes a new file in its place and fails on its own should that not go |
// | Replacement | `.<name>.<16 hex>.tmp` beside a file (common/safe_files.h, replace_file) | every writer of a file replaced whole: `-o` outputs (`backup create`, `cert export --pfx`), `admin enroll`'s PKCS#12 file, CRL copies | undo: below the state directory the write-crl or replace-files marker removes them; elsewhere the next writer into that directory removes this user's regular files of its targets, under common::lock_for_replacement, before it writes | that writer fails with the reason before writing anything |
// | Ceremony approval | `.<file>.<16 hex>.tmp` beside the ceremony file | `ceremony approve` (common::replace_existing_file) | undo: the next `ceremony approve` of that file removes it under the directory's lock | that approval fails with the reason before it reads the file |
// | Fresh directory | a `made <device>:<inode>` line in `intent.pending` after the name it made | common::FreshDirectory for `cert issue` and `ca init` | undo (common::remove_made_directory): only the directory of that identity, files with a second link unlinked and never written; without the line only an empty directory | as the command's marker |
//
// A marker is acted on only as far as it names what its command can have
// done: an undo removes only a directory whose device and inode the marker
// recorded after making it (without them, only an empty one), and writes
// through no second link. A marker naming what no command can have done,
// or whose step cannot be taken now (a full disk), is a recovery that
// cannot finish: the marker stays, and the message says why and what to do.
// Only a marker no command of this shell can have written is to be checked
// and removed by hand; for every other the remedy is to mend the entry in
// the way, after which the next changing command finishes it, nothing lost.
// Each recovery logs what it found and what it did.
// Markers of the previous version (restore.pending with its staging
// directory, intent.pending of the five kinds) are of the same form and are
// finished the same way.

#include "core/result.h"
#include "shell/state/state_error.h"

namespace grelk::shell {

class ShellState;

// Finishes or undoes what the state directory's markers name, in this
// order: the save's temporary file, a restore (after which the records are
// read again), then a command's marker. A state whose records were not read
// yet (at load) reads them once no restore is left unfinished: nothing is
// read from a directory a restore has half replaced. Without the lock or
// the right to write the directory, nothing is changed, and a marker there
// is a recovery that cannot finish. Failures: why the recovery cannot
// finish (its text says what to do), or why the records cannot be read.
Result<void, StateError> recover_unfinished_changes(ShellState& state);

}  // namespace grelk::shell
