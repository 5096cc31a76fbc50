/*
 * Runs the shell's line dispatcher `execute` against a ShellState loaded fresh from a temporary
 * state directory in each test. The checks cover blank and comment lines, failure messages, help
 * and version text, the lock gate, the refusal after a failed reload, and the recovery of a
 * half-finished restore before a changing line. Every line goes through `run`, which captures
 * standard output only around the `execute` call, so each check sees both the result and exactly
 * what that line printed. map_dialog_error is tested on its own, outside the fixture.
 */
#include "shell/commands/repl.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.h"
#include "shell/state/state_json.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

using grelk::testing::TempDir;

// The tail of the lock refusal. Expected messages are built as the fixed prefix, then the quoted
// command name, then this text.
const char* kLockText =
    "' is not permitted after installation. Remove CA_LOCKED from the state directory to unlock (requires admin "
    "access).";

class Dispatcher : public ::testing::Test {
 protected:
  // With `locked`, an empty CA_LOCKED marker is written before loading, so the state comes up
  // locked. The options name a path below the temporary directory that no test writes. A failed
  // load is reported with its debug text.
  ShellState load(bool locked) {
    if (locked) grelk::testing::write_file(dir_ / "state" / "CA_LOCKED", "");
    auto state = ShellState::load(dir_ / "state", StateOptions{dir_ / "no-system-marker"});
    EXPECT_TRUE(state) << state.error().debug();
    return std::move(*state);
  }

  // The result of the line and what it printed on standard output.
  std::pair<CommandResult, std::string> run(ShellState& state, std::string_view line) {
    ::testing::internal::CaptureStdout();
    // Capture starts after the state is loaded, so only what this one line prints is compared.
    CommandResult result = execute(state, line);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  // The state directory exists before any test body runs, before load writes a marker into it or
  // loads from it.
  void SetUp() override { std::filesystem::create_directories(dir_ / "state"); }

  TempDir dir_;
};

TEST_F(Dispatcher, BlankLinesAndCommentsDoNothing) {
  ShellState state = load(false);
  // Empty, all-blank and `#` lines, even with leading spaces before the `#`, succeed and print
  // nothing.
  for (const char* line : {"", "   ", "# comment", "  #x y"}) {
    auto [result, out] = run(state, line);
    EXPECT_TRUE(result) << line;
    EXPECT_EQ(out, "") << line;
  }
}

TEST_F(Dispatcher, FailuresCarryTheirMessages) {
  ShellState state = load(false);
  // Both an unclosed quote and a trailing backslash give the same syntax message. Command names
  // match case by case, so "CA" and "EXIT" are unknown, and so is plain "exit". An empty quoted
  // word gives an empty name after the colon.
  const std::pair<const char*, const char*> cases[] = {
      {"ca 'unclosed", "Invalid argument: Invalid command syntax (check for unclosed quotes)"},
      {"ca \\", "Invalid argument: Invalid command syntax (check for unclosed quotes)"},
      {"exit", "Unknown command: exit"},
      {"CA list", "Unknown command: CA"},
      {"''", "Unknown command: "},
      {"EXIT", "Unknown command: EXIT"},
  };
  for (const auto& [line, message] : cases) {
    auto [result, out] = run(state, line);
    ASSERT_FALSE(result) << line;
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(out, "");
  }
  // The kind is checked apart from the text, since callers can branch on it.
  EXPECT_EQ(run(state, "exit").first.error().kind(), CommandError::Kind::UnknownCommand);
}

TEST_F(Dispatcher, HelpAndVersionAnswerThemselves) {
  ShellState state = load(false);
  // Extra words after `version` are ignored. An unknown help topic prints a notice instead of
  // failing.
  EXPECT_EQ(run(state, "version extra words").second, "GRELK Shell v0.3.0-beta.9\n");
  EXPECT_EQ(run(state, "help status").second, "No help available for: status\n");
  std::string general = run(state, "help").second;
  EXPECT_EQ(run(state, "?").second, general);
  EXPECT_TRUE(general.starts_with("\nGRELK Shell Commands\n====================\n\nCertificate Authority:\n"));
  EXPECT_TRUE(general.ends_with("  exit / quit                - Exit shell\n\n"));
  // The newline counts pin the layout of each help text, so adding or removing a line changes
  // them.
  EXPECT_EQ(std::count(general.begin(), general.end(), '\n'), 49);
  std::string ca = run(state, "help ca extra").second;
  EXPECT_TRUE(ca.starts_with("\nCA Commands:\n  ca list                       - List all Certificate Authorities\n"));
  EXPECT_EQ(std::count(ca.begin(), ca.end(), '\n'), 14);
  // Each topic text begins with a blank line and ends with one, like the general help.
  const std::pair<const char*, int> topics[] = {{"db", 10},     {"crl", 15},     {"cert", 24},
                                                {"backup", 12}, {"ceremony", 7}, {"security", 15}};
  for (const auto& [topic, lines] : topics) {
    std::string text = run(state, std::string("help ") + topic).second;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), lines) << topic;
    EXPECT_TRUE(text.starts_with("\n") && text.ends_with("\n\n")) << topic;
  }
  std::string db = run(state, "help db").second;
  // The db example sits 31 spaces in, under the column of the descriptions.
  EXPECT_NE(db.find("\n" + std::string(31, ' ') + "Example: db sync postgresql://"), std::string::npos);
}

TEST_F(Dispatcher, TheLockGateRefusesStateChangingLines) {
  ShellState state = load(true);
  ASSERT_TRUE(state.locked());
  // Each line is paired with the name quoted in its refusal: the command and subcommand for most,
  // but "ceremony" alone whatever follows it.
  const std::pair<const char*, const char*> refused[] = {
      {"ca init", "ca init"},
      {"ca sign-csr x y", "ca sign-csr"},
      {"ca generate-csr --cn x", "ca generate-csr"},
      {"ca import-signed", "ca import-signed"},
      {"ca cross-certify a b", "ca cross-certify"},
      {"cert issue", "cert issue"},
      {"cert revoke 001 superseded", "cert revoke"},
      {"crl generate root", "crl generate"},
      {"crl import root f", "crl import"},
      {"db sync url", "db sync"},
      {"backup restore f", "backup restore"},
      {"ceremony", "ceremony"},
      {"ceremony verify f", "ceremony"},
  };
  for (const auto& [line, name] : refused) {
    auto [result, out] = run(state, line);
    ASSERT_FALSE(result) << line;
    EXPECT_EQ(result.error().kind(), CommandError::Kind::State);
    EXPECT_EQ(result.error().message(), std::string("State error: Invalid state: CA is LOCKED: '") + name + kLockText);
    EXPECT_EQ(out, "");
  }
  // Everything else passes the gate and reaches its handler (or the answer
  // that the handler is not available).
  for (const char* line : {"ca list", "ca INIT", "ca", "cert list", "crl show root", "db status url", "backup create",
                           "backup list", "security audit", "status", "help ca", "version"}) {
    // The gate matches subcommands case by case, so "ca INIT" passes. A line here may still fail
    // in its handler, only not with the lock reason.
    auto [result, out] = run(state, line);
    if (!result) {
      EXPECT_EQ(result.error().message().find("CA is LOCKED"), std::string::npos) << line;
    }
  }
}

TEST_F(Dispatcher, AStateThatCouldNotBeReloadedRefusesTheSameLines) {
  ShellState state = load(false);
  // Rewriting state.json with invalid JSON after the load makes the next reload fail.
  // change_refusal then holds the reason, changing lines are refused with it, the file is left
  // untouched, and reading lines such as `status` still run.
  grelk::testing::write_file(dir_ / "state" / "state.json", "[");
  ASSERT_FALSE(state.reload());
  const std::string refusal = "State error: Invalid state: " + *state.change_refusal();
  for (const char* line : {"ca init -q --cn X", "cert issue", "crl generate root", "backup restore f"}) {
    auto [result, out] = run(state, line);
    ASSERT_FALSE(result) << line;
    EXPECT_EQ(result.error().message(), refusal) << line;
    EXPECT_EQ(out, "") << line;
  }
  EXPECT_EQ(grelk::testing::read_file(dir_ / "state" / "state.json"), "[");
  EXPECT_TRUE(run(state, "status").first);
}

// A restore stopped once its marker was in place (here: another state's
// records staged, the marker naming them), found by a running shell: the
// recovery before the next changing line finishes it, as a start-up would,
// and the line works on the restored records. A reading line leaves it.
// While it cannot finish, changing lines are refused with the reason and
// reading ones still run.
TEST_F(Dispatcher, ARestoreLeftHalfWayIsFinishedBeforeTheNextChangingLine) {
  namespace fs = std::filesystem;
  ShellState state = load(false);
  const fs::path live = dir_ / "state";
  // One CA is rendered as a whole state into restore.staging, and restore.pending names that
  // directory, as a restore stopped after placing its marker would leave it.
  PersistedState restored;
  StoredCa ca;
  ca.id = "root-1";
  ca.common_name = "Restored Root";
  ca.created_at = {1'700'000'000, 0};
  ca.expires_at = {2'000'000'000, 0};
  restored.cas.emplace(ca.id, std::move(ca));
  fs::create_directory(live / "restore.staging");
  grelk::testing::write_file(live / "restore.staging" / "state.json", render_state_json(restored).value());
  grelk::testing::write_file(live / "restore.pending", "restore.staging\n");

  // A reading line runs no recovery, so the marker stays and the loaded state still has no CA.
  ASSERT_TRUE(run(state, "ca list").first);
  EXPECT_TRUE(fs::exists(live / "restore.pending"));
  EXPECT_TRUE(state.cas().empty());

  // The line fails on its own (no such CA), after the recovery ran.
  auto [result, out] = run(state, "crl generate nosuch");
  // `crl generate` changes state, so recovery runs first: the marker and staging go, root-1 is
  // loaded, and only then does the line fail for the unknown CA.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().find("restore"), std::string::npos) << result.error().message();
  EXPECT_FALSE(fs::exists(live / "restore.pending"));
  EXPECT_FALSE(fs::exists(live / "restore.staging"));
  EXPECT_TRUE(state.cas().contains("root-1"));
  EXPECT_FALSE(state.unfinished_recovery());

  // A marker naming a directory outside the state cannot be finished. Changing lines are refused
  // with that reason and change nothing, while reading lines run and the marker stays.
  grelk::testing::write_file(live / "restore.pending", "../elsewhere\n");
  const std::string why = "Could not finish the restore into " + live.string();
  auto [refused, refused_out] = run(state, "ca init -q --cn Other");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(why), std::string::npos) << refused.error().message();
  EXPECT_EQ(refused_out, "");
  EXPECT_EQ(state.cas().size(), 1u);
  EXPECT_TRUE(run(state, "cert list").first);
  EXPECT_TRUE(fs::exists(live / "restore.pending"));
}

// The prompt's IoError message already carries its prefix, and the CommandError adds its own,
// hence the doubled text.
TEST(MapDialogError, WrapsThePromptFailureTwice) {
  CommandError error = map_dialog_error(IoError::other("not a terminal"));
  EXPECT_EQ(error.kind(), CommandError::Kind::Io);
  EXPECT_EQ(error.message(), "IO error: IO error: not a terminal");
}

}  // namespace
}  // namespace grelk::shell
