#pragma once
// Running the built grelk-shell in a controlled environment, and writing a
// state directory for it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shell/state/records.h"
#include "testing/testing.h"

namespace grelk::e2e {

// Runs grelk-shell with `args` and `input` on standard input. The logging,
// colour and database variables are cleared and NO_COLOR is set, unless
// `env` ("NAME=value", or "-u NAME" as two entries) says otherwise.
testing::CommandResult run_grelk(const std::vector<std::string>& args, const std::string& input = "",
                                 const std::vector<std::string>& env = {});

// The words that run grelk-shell as run_grelk does (environment included),
// for a caller that starts it in another way.
std::vector<std::string> grelk_command(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A program left running while the test talks to it, its standard output
// and error read through one pipe; every wait is bounded.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The first match of `pattern` in the output, waiting for it; empty when
  // it does not come.
  std::smatch wait_for(const std::regex& pattern, std::chrono::seconds limit = std::chrono::seconds(120));

  // Waits for the end of the program, reading the rest of its output; its
  // exit status (killed after the time limit).
  int finish(std::chrono::seconds limit = std::chrono::seconds(120));

  const std::string& output() const { return output_; }
  // The program's process id; -1 once it has ended.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// The same run with `working_dir` as the working directory.
testing::CommandResult run_grelk_in(const std::filesystem::path& working_dir, const std::vector<std::string>& args,
                                    const std::string& input = "", const std::vector<std::string>& env = {});

// The same run with standard input from /dev/null.
testing::CommandResult run_grelk_without_input(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {});

// The same run inside a private mount namespace in which
// /etc/grelk/CA_LOCKED exists (an overlay on /etc; the host's /etc is left
// alone). Nothing when namespaces are not available (not root).
std::optional<testing::CommandResult> run_grelk_with_system_marker(const testing::TempDir& scratch,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& input = "");

// Runs `script` with /bin/sh in a private mount namespace in which `dir` (an
// existing directory) is a fresh tmpfs of `size` ("64k"): a disk that fills
// up. In the script, `grelk ARGS...` runs the built shell as run_grelk does.
// Nothing when namespaces are not available (not root).
std::optional<testing::CommandResult> run_in_small_tmpfs(const std::filesystem::path& dir, const std::string& size,
                                                         const std::string& script, const std::string& input = "");

// A grelk-tui first on PATH that leaves a marker when it runs: the check
// that a command starts no other program.
class FakePlanner {
 public:
  FakePlanner();
  // PATH with the fake first.
  std::string path() const;
  bool started() const;

 private:
  testing::TempDir bin_;
};

// A CA record with the given id and common name.
shell::StoredCa make_ca(const std::string& id, const std::string& common_name,
                        shell::CaType type = shell::CaType::Root);

// Writes state.json into `dir` (created if missing).
void write_state(const std::filesystem::path& dir, const shell::PersistedState& state);

// The word in single quotes for /bin/sh.
// Every certificate that state.json records has all its files, holding what
// the record holds, and every directory below certs/ belongs to a record.
// Returns what is wrong, or nothing. With `orphans` given, directories
// without a record are counted there instead of being a fault.
std::string records_and_files_agree(const std::filesystem::path& state_dir, std::size_t* orphans = nullptr);

std::string shell_quote(const std::string& word);

// The highest serial among the entries of `certs` named by digits alone (0
// when there are none): the serials a command may have used, whether or not
// their certificates were recorded.
std::uint64_t highest_serial_in(const std::filesystem::path& certs);

// The words that run a program as the user kThreadlessUser at its process
// limit of one, where not even a fork (nor a thread) is to be had; put them
// before the program's own. Nothing when that cannot be set up or the limit
// is not enforced here (the caller skips).
inline constexpr const char* kThreadlessUser = "54321";
std::optional<std::vector<std::string>> threadless_prefix();

// The lines of standard output that are not log lines.
std::string without_log_lines(const std::string& out);

// Where the output holds bytes a terminal would act on, other than the line
// feeds between lines: C0 controls, DEL and C1 controls (U+0080 to U+009F) in
// their UTF-8 form. Empty when there are none.
std::string raw_controls_in(const std::string& out);

}  // namespace grelk::e2e
