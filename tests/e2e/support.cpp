/*
 * Test helpers that run the built grelk-shell through `env` with a cleaned environment and check
 * what it leaves on disk. grelk_command builds the argv that the other run helpers share:
 * run_grelk_in adds a working directory to it, and the namespace helpers quote it into /bin/sh
 * scripts. Background keeps one spawned program with its output in a single pipe; wait_for and
 * finish read from that pipe into output_ and stop at a deadline. The other functions check
 * outputs: whether state.json matches certs/, log-line filtering, control bytes and the highest
 * serial.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "shell/state/state_json.h"

extern char** environ;

namespace grelk::e2e {

std::vector<std::string> grelk_command(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // `env -u` removes these variables, so the shell never inherits logging, database or colour
  // settings from the test runner.
  std::vector<std::string> argv = {"env", "-u", "GRELK_LOG", "-u", "DATABASE_URL", "-u", "CLICOLOR",
                                   "-u", "CLICOLOR_FORCE"};
  // env takes its options before the first assignment.
  std::vector<std::string> assignments = {"NO_COLOR=1"};
  for (std::size_t i = 0; i < env.size(); ++i) {
    // A "-u" followed by a name joins the unset options; a trailing lone "-u" falls through and
    // becomes an assignment word.
    if (env[i] == "-u" && i + 1 < env.size()) {
      argv.insert(argv.end(), {"-u", env[++i]});
    } else {
      assignments.push_back(env[i]);
    }
  }
  // NO_COLOR=1 comes before the caller's assignments, and env applies them in order, so a caller's
  // "NO_COLOR=..." overrides it.
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(testing::shell_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Background::Background(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // A pipe failure is only reported and the spawn still goes ahead.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a program that reads input sees end of file at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and error share the one pipe; dup2 leaves fds 1 and 2 without close-on-exec, while both
  // original ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  // On a failed spawn pid_ is -1, so the destructor neither kills nor waits.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  fd_ = pipe_fds[0];
}

Background::~Background() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(fd_);
}

std::smatch Background::wait_for(const std::regex& pattern, std::chrono::seconds limit) {
  // The time left is recomputed on each pass, so all the polls together stay within `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::smatch match;
  // Each pass searches the whole output gathered so far, so a match split across two reads is
  // still found.
  while (!std::regex_search(output_, match, pattern)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    char buffer[4096];
    ssize_t got = 0;
    // It gives up when the deadline has passed, when poll times out or fails, or when read reports
    // end of file or an error.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0 ||
        (got = ::read(fd_, buffer, sizeof buffer)) <= 0) {
      ADD_FAILURE() << "no match in the output:\n" << output_;
      return {};
    }
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  return match;
}

int Background::finish(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    char buffer[4096];
    ssize_t got = 0;
    // A timeout kills the program; the waitpid below still reaps it.
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the program did not end:\n" << output_;
      ::kill(pid_, SIGKILL);
      break;
    }
    // End of file (0) means every writer has closed the pipe, which is the normal way out of the
    // loop.
    if ((got = ::read(fd_, buffer, sizeof buffer)) <= 0) break;
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A signal death becomes 128 plus the signal number, as a shell reports it: SIGKILL (9) gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every certificate that state.json records has all its files, holding what
// the record holds, and every directory below certs/ belongs to a record.
// Returns what is wrong, or nothing. A process killed between writing a
// certificate's files and recording it leaves them until the next shell
// opens the directory: with `orphans` given, such directories are counted
// there instead of being a fault.
std::string records_and_files_agree(const std::filesystem::path& state_dir, std::size_t* orphans) {
  namespace fs = std::filesystem;
  // Without state.json, only a non-empty certs/ counts as a fault.
  if (!fs::exists(state_dir / "state.json")) {
    return fs::exists(state_dir / "certs") && !fs::is_empty(state_dir / "certs") ? "files without a state" : "";
  }
  auto state = shell::parse_state_json(testing::read_file(state_dir / "state.json"));
  if (!state) return "state.json does not parse: " + state.error().message();
  for (const auto& [serial, record] : state->certificates) {
    const fs::path directory = state_dir / "certs" / serial;
    if (!fs::is_directory(directory)) return "certificate " + serial + " has no directory";
    if (testing::read_file(directory / "cert.crt") != record.certificate_pem) {
      return "certificate " + serial + ": cert.crt";
    }
    if (!record.private_key_pem ||
        testing::read_file(directory / "cert.key") != std::string_view(*record.private_key_pem)) {
      return "certificate " + serial + ": cert.key";
    }
    // chain.crt must begin with the certificate and be strictly longer, so it has to hold
    // something after the leaf.
    if (!testing::read_file(directory / "chain.crt").starts_with(*record.certificate_pem) ||
        testing::read_file(directory / "chain.crt").size() <= record.certificate_pem->size()) {
      return "certificate " + serial + ": chain.crt";
    }
  }
  if (fs::exists(state_dir / "certs")) {
    for (const auto& entry : fs::directory_iterator(state_dir / "certs")) {
      // Each entry under certs/ must be named by a serial that is a key of the recorded
      // certificates.
      if (!state->certificates.contains(entry.path().filename().string())) {
        if (orphans) {
          ++*orphans;
          continue;
        }
        return "directory without a record: " + entry.path().string();
      }
    }
  }
  return "";
}

std::optional<std::vector<std::string>> threadless_prefix() {
  if (::geteuid() != 0) return std::nullopt;  // another user's limit needs root to set up
  // ASan's leak check at exit starts a thread of its own.
  std::vector<std::string> prefix = {"/usr/bin/env",
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     "/usr/bin/setpriv",
                                     std::string("--reuid=") + kThreadlessUser,
                                     std::string("--regid=") + kThreadlessUser,
                                     "--clear-groups",
                                     "/usr/bin/prlimit",
                                     "--nproc=1",
                                     "--"};
  std::vector<std::string> probe = prefix;
  // Under `--nproc=1`, the shell needs a new process for the first /bin/true, and that fork should
  // fail. A zero status therefore means the limit is not enforced here.
  for (const char* word : {"/bin/sh", "-c", "/bin/true; /bin/true"}) probe.emplace_back(word);
  if (testing::run(probe).status == 0) return std::nullopt;
  return prefix;
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

testing::CommandResult run_grelk(const std::vector<std::string>& args, const std::string& input,
                                 const std::vector<std::string>& env) {
  return testing::run(grelk_command(args, env), input);
}

testing::CommandResult run_grelk_in(const std::filesystem::path& working_dir, const std::vector<std::string>& args,
                                    const std::string& input, const std::vector<std::string>& env) {
  auto argv = grelk_command(args, env);
  // "-C dir" goes right after "env", ahead of the unsets and assignments, since env takes its
  // options first.
  argv.insert(argv.begin() + 1, {"-C", working_dir.string()});
  return testing::run(argv, input);
}

testing::CommandResult run_grelk_without_input(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env) {
  std::string script = "exec";
  // `exec` replaces the wrapping shell, so the status and signals are the program's own.
  for (const auto& word : grelk_command(args, env)) script += " " + shell_quote(word);
  return testing::run_shell(script + " </dev/null");
}

std::optional<testing::CommandResult> run_grelk_with_system_marker(const testing::TempDir& scratch,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& input) {
  auto upper = scratch / "etc-overlay";
  std::filesystem::create_directories(upper / "grelk");
  testing::write_file(upper / "grelk" / "CA_LOCKED", "");
  std::string script =
      "mount -t overlay overlay -o lowerdir=" + shell_quote(upper.string()) + ":/etc /etc || exit 97; exec";
  for (const auto& word : grelk_command(args, {})) script += " " + shell_quote(word);
  // The probe tells a missing mount namespace apart from a failing command.
  auto probe = testing::run({"unshare", "-m", "true"});
  if (probe.status != 0) return std::nullopt;
  auto result = testing::run({"unshare", "-m", "sh", "-c", script}, input);
  // Status 97 is taken as the mount failing, and nothing is returned.
  if (result.status == 97) return std::nullopt;
  return result;
}

std::optional<testing::CommandResult> run_in_small_tmpfs(const std::filesystem::path& dir, const std::string& size,
                                                         const std::string& script, const std::string& input) {
  std::string grelk;
  for (const auto& word : grelk_command({}, {})) grelk += shell_quote(word) + " ";
  const std::string full = "mount -t tmpfs -o size=" + shell_quote(size) + ",mode=0755 tmpfs " +
                           shell_quote(dir.string()) + " || exit 97\n" + "grelk() { " + grelk + "\"$@\"; }\n" + script;
  auto probe = testing::run({"unshare", "-m", "true"});
  if (probe.status != 0) return std::nullopt;
  auto result = testing::run({"unshare", "-m", "sh", "-c", full}, input);
  if (result.status == 97) return std::nullopt;
  return result;
}

FakePlanner::FakePlanner() {
  // The fake planner only touches a marker file, so started() shows whether anything ran it.
  testing::write_file(bin_ / "grelk-tui", "#!/bin/sh\ntouch " + shell_quote((bin_ / "started").string()) + "\n");
  // owner_all makes the script executable, which it must be to be found on PATH.
  std::filesystem::permissions(bin_ / "grelk-tui", std::filesystem::perms::owner_all);
}

std::string FakePlanner::path() const {
  const char* path = std::getenv("PATH");
  // When PATH is unset, the fake is put before a plain /usr/bin:/bin.
  return bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

bool FakePlanner::started() const { return std::filesystem::exists(bin_ / "started"); }

shell::StoredCa make_ca(const std::string& id, const std::string& common_name, shell::CaType type) {
  shell::StoredCa ca;
  ca.id = id;
  ca.common_name = common_name;
  ca.ca_type = type;
  ca.created_at = core::UtcDateTime{1767225600, 0};
  ca.expires_at = core::UtcDateTime{2398377600, 0};
  return ca;
}

void write_state(const std::filesystem::path& dir, const shell::PersistedState& state) {
  std::filesystem::create_directories(dir);
  auto text = shell::render_state_json(state);
  ASSERT_TRUE(text) << text.error().debug();
  testing::write_file(dir / "state.json", *text);
}

std::string without_log_lines(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    std::size_t next = end == std::string::npos ? out.size() : end + 1;
    std::string_view line(out.data() + start, next - start);
    // "2026-01-02T03:04:05.123456Z  INFO origin: message"
    bool log_line = line.size() > 28 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z';
    if (!log_line) kept.append(line);
    start = next;
  }
  return kept;
}

std::string raw_controls_in(const std::string& out) {
  std::string found;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // A C1 control in UTF-8 is 0xC2 followed by 0x80 to 0x9F; it is reported by its first byte,
    // 194.
    const bool c1 = c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9f;
    // An ESC at index 3 adds "byte 27 at 3; ".
    if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
      found += "byte " + std::to_string(c) + " at " + std::to_string(i) + "; ";
    }
  }
  return found;
}

std::uint64_t highest_serial_in(const std::filesystem::path& certs) {
  std::uint64_t highest = 0;
  if (!std::filesystem::is_directory(certs)) return highest;
  for (const auto& entry : std::filesystem::directory_iterator(certs)) {
    const std::string name = entry.path().filename().string();
    // Names made only of digits count; other entries under certs/ are skipped.
    if (std::all_of(name.begin(), name.end(), ::isdigit)) highest = std::max<std::uint64_t>(highest, std::stoull(name));
  }
  return highest;
}

}  // namespace grelk::e2e
