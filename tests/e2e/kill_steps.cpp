#include "kill_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>

#include "testing/testing.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;

// The calls a kill lands on: every one that changes the files. (A file
// made by openat is then written, or given its mode, before it counts.)
const std::vector<std::string> kSteps = {"mkdir",  "mkdirat", "write",    "rename", "renameat", "renameat2",
                                         "linkat", "unlink",  "unlinkat", "fchmod", "ftruncate"};
// How the database client sends a statement.
constexpr std::string_view kDatabaseStep = "sendto";

std::vector<std::string> steps_of(Changes changes) {
  std::vector<std::string> steps = kSteps;
  if (changes == Changes::FilesAndDatabase) steps.emplace_back(kDatabaseStep);
  return steps;
}

// The leak checker cannot work under a tracer: a traced run that ends by
// itself would fail for that alone.
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

std::string step_list(const std::vector<std::string>& steps) {
  std::string list;
  for (const auto& step : steps) list += (list.empty() ? "" : ",") + step;
  return list;
}

// The kills of a recorded run: each call of a step by the command's own
// process (strace counts the calls of each thread apart), numbered as
// strace numbers them, but for writes to anything but a file (its output,
// a terminal, the pipes the sanitizers use): those change no file.
std::vector<Kill> planned_kills(const fs::path& log, const std::vector<std::string>& steps) {
  std::vector<Kill> kills;
  std::map<std::string, int> calls;
  std::string main_pid;
  std::istringstream lines(testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    const std::size_t paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    const std::string pid = line.substr(0, space);
    if (main_pid.empty()) main_pid = pid;
    if (pid != main_pid) continue;
    const std::size_t name = line.find_first_not_of(' ', space);
    const std::string step = line.substr(name, paren - name);
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) continue;
    const int nth = ++calls[step];
    if (step == "write") {
      // write(7</path/of/the/file>, ...
      const std::size_t open = line.find('<', paren);
      if (open == std::string::npos || line.compare(open + 1, 1, "/") != 0 || line.compare(open + 1, 5, "/dev/") == 0) {
        continue;
      }
    }
    kills.push_back({step, nth});
  }
  return kills;
}

}  // namespace

std::vector<std::string> recording_words(const fs::path& log, Changes changes) {
  return {"/usr/bin/env", kNoLeakCheck, "/usr/bin/strace", "-f", "-qq", "-y",
          "-o", log.string(), "-e", "trace=" + step_list(steps_of(changes)), "--"};
}

std::vector<std::string> killing_words(const Kill& kill) {
  return {"/usr/bin/env", kNoLeakCheck, "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
          "trace=" + kill.step, "-e", "inject=" + kill.step + ":signal=KILL:when=" + std::to_string(kill.nth), "--"};
}

std::optional<Kill> kill_at_first(const fs::path& log, const std::string& step, const std::string& text) {
  std::map<std::string, int> calls;
  std::istringstream lines(testing::read_file(log));
  std::string main_pid;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    const std::size_t paren = line.find('(');
    if (space == std::string::npos || paren == std::string::npos || paren < space) continue;
    if (main_pid.empty()) main_pid = line.substr(0, space);
    if (line.substr(0, space) != main_pid) continue;
    const std::size_t name = line.find_first_not_of(' ', space);
    if (line.substr(name, paren - name) != step) continue;
    const int nth = ++calls[step];
    if (line.find(text, paren) != std::string::npos) return Kill{step, nth};
  }
  return std::nullopt;
}

bool strace_usable() {
  auto probe = testing::run({"/usr/bin/strace", "-f", "-o", "/dev/null", "--", "/bin/true"});
  return probe.status == 0;
}

Tally kill_at_every_step(const std::string& name, const fs::path& scratch,
                         const std::function<int(const std::vector<std::string>&)>& run,
                         const std::function<std::string()>& check, Changes changes) {
  Tally tally;
  const fs::path log = scratch / "calls.log";
  const std::vector<std::string> steps = steps_of(changes);
  EXPECT_EQ(run(recording_words(log, changes)), 0) << name << " failed when run to its end";
  for (const Kill& kill : planned_kills(log, steps)) {
    if (run(killing_words(kill)) != 128 + 9) continue;
    ++tally.kills;
    const std::string fault = check();
    if (!fault.empty()) {
      ++tally.half_done;
      ADD_FAILURE() << name << " killed at " << kill.text() << ": " << fault;
    }
  }
  std::printf("%s: %d kills, %d left something half-done\n", name.c_str(), tally.kills, tally.half_done);
  return tally;
}

std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

}  // namespace grelk::e2e
