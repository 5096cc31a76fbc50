#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/state/state_json.h"

namespace grelk::e2e {
namespace {

std::vector<std::string> command(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"env", "-u", "GRELK_LOG", "-u", "DATABASE_URL", "-u", "CLICOLOR",
                                   "-u", "CLICOLOR_FORCE"};
  // env takes its options before the first assignment.
  std::vector<std::string> assignments = {"NO_COLOR=1"};
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i] == "-u" && i + 1 < env.size()) {
      argv.insert(argv.end(), {"-u", env[++i]});
    } else {
      assignments.push_back(env[i]);
    }
  }
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  argv.push_back(testing::shell_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

testing::CommandResult run_grelk(const std::vector<std::string>& args, const std::string& input,
                                 const std::vector<std::string>& env) {
  return testing::run(command(args, env), input);
}

testing::CommandResult run_grelk_in(const std::filesystem::path& working_dir, const std::vector<std::string>& args,
                                    const std::string& input, const std::vector<std::string>& env) {
  auto argv = command(args, env);
  argv.insert(argv.begin() + 1, {"-C", working_dir.string()});
  return testing::run(argv, input);
}

testing::CommandResult run_grelk_without_input(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env) {
  std::string script = "exec";
  for (const auto& word : command(args, env)) script += " " + shell_quote(word);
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
  for (const auto& word : command(args, {})) script += " " + shell_quote(word);
  auto probe = testing::run({"unshare", "-m", "true"});
  if (probe.status != 0) return std::nullopt;
  auto result = testing::run({"unshare", "-m", "sh", "-c", script}, input);
  if (result.status == 97) return std::nullopt;
  return result;
}

std::optional<testing::CommandResult> run_in_small_tmpfs(const std::filesystem::path& dir, const std::string& size,
                                                         const std::string& script, const std::string& input) {
  std::string grelk;
  for (const auto& word : command({}, {})) grelk += shell_quote(word) + " ";
  const std::string full = "mount -t tmpfs -o size=" + shell_quote(size) + ",mode=0755 tmpfs " +
                           shell_quote(dir.string()) + " || exit 97\n" + "grelk() { " + grelk + "\"$@\"; }\n" + script;
  auto probe = testing::run({"unshare", "-m", "true"});
  if (probe.status != 0) return std::nullopt;
  auto result = testing::run({"unshare", "-m", "sh", "-c", full}, input);
  if (result.status == 97) return std::nullopt;
  return result;
}

FakePlanner::FakePlanner() {
  testing::write_file(bin_ / "grelk-tui", "#!/bin/sh\ntouch " + shell_quote((bin_ / "started").string()) + "\n");
  std::filesystem::permissions(bin_ / "grelk-tui", std::filesystem::perms::owner_all);
}

std::string FakePlanner::path() const {
  const char* path = std::getenv("PATH");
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
    const bool c1 = c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9f;
    if ((c < 0x20 && c != '\n') || c == 0x7f || c1) {
      found += "byte " + std::to_string(c) + " at " + std::to_string(i) + "; ";
    }
  }
  return found;
}

}  // namespace grelk::e2e
