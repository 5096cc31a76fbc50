#pragma once
// Killing a command with SIGKILL at each call, one after the other, of every
// system call that changes the files: makes, writes, moves or removes one,
// or changes its mode (strace's fault injection kills it as it enters the
// call, before the change). A kill before a sync leaves the files as one
// before the next change does, so syncs are not among them. The kills
// follow the command's own system calls, never the clock, so they land at
// the same steps on any machine.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace grelk::e2e {

// Whether strace can trace here (a test that kills skips otherwise).
bool strace_usable();

// What a command changes besides files: with Database, each message it
// sends to its server (sendto) is a step too, so kills land between its
// statements as well.
enum class Changes { Files, FilesAndDatabase };

// One kill: at the nth call of a step, as strace counts them.
struct Kill {
  std::string step;
  int nth = 0;
  std::string text() const { return step + " #" + std::to_string(nth); }
};

// Words that run a command under strace: recording each call of the steps
// of `changes`, with the file each descriptor names, to `log`; or killing
// it at `kill`.
std::vector<std::string> recording_words(const std::filesystem::path& log, Changes changes = Changes::Files);
std::vector<std::string> killing_words(const Kill& kill);

// The kill at the first call of `step` in a recorded run whose line holds
// `text` (a path it names): the moment a command has reached a chosen step.
std::optional<Kill> kill_at_first(const std::filesystem::path& log, const std::string& step, const std::string& text);

// How the kills of one command went.
struct Tally {
  int kills = 0;
  int half_done = 0;
};


// Runs the command once recorded, then once killed at each call that
// changes a file. `run` runs it after the words given and returns its exit
// status; `check`, after each kill, runs the next command and says what it
// finds half-done (nothing when all is well). Each kill that finds
// something half-done fails the test; the tally is printed.
Tally kill_at_every_step(const std::string& name, const std::filesystem::path& scratch,
                         const std::function<int(const std::vector<std::string>&)>& run,
                         const std::function<std::string()>& check, Changes changes = Changes::Files);

// The hidden entries of `dir`: temporary files of the common file
// replacement (".<name>.<hex>.tmp") or of earlier versions (".<name>.XXXXXX").
std::vector<std::string> hidden_entries(const std::filesystem::path& dir);

// The names separated by spaces.
std::string joined(const std::vector<std::string>& names);

}  // namespace grelk::e2e
