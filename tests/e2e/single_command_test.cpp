// test-labels: e2e
// One shell line given with --command, and shell lines read from a pipe:
// word splitting, the dispatcher's own answers, the lock gate, leaving.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

// Exact text printed once at the start of a piped run. The piped tests compare all of standard
// output against it plus the answers, so any change in spacing or box drawing breaks every one of
// them.
const char* kBanner =
    "\n"
    "  ╔═══════════════════════════════════════════════╗\n"
    "  ║        GRELK - Certificate Authority          ║\n"
    "  ║          Interactive Shell v0.3.0-beta.9      ║\n"
    "  ╚═══════════════════════════════════════════════╝\n"
    "\n"
    "  Type 'help' for available commands.\n"
    "\n";

// Full expected text of `help ca`, with its leading and trailing blank lines. It is compared for
// equality, not found by search, both here and in the quoting test.
const char* kCaHelp =
    "\n"
    "CA Commands:\n"
    "  ca list                       - List all Certificate Authorities\n"
    "  ca show <id>                  - Show details for a specific CA\n"
    "  ca init                       - Initialize a new CA (launches planner)\n"
    "  ca sign-csr <id> <csr-file>   - Sign a subordinate CA CSR\n"
    "    [--output <file>] [--days N] [--path-length N] [--no-path-limit]\n"
    "  ca generate-csr --cn <name>   - Generate CSR for external parent\n"
    "    [--org <org>] [--algorithm <algo>] [--output <file>]\n"
    "  ca cross-certify <ca-id> <foreign-cert>  - Cross-certify a foreign CA\n"
    "    [--output <file>] [--days N] [--path-length N] [--no-path-limit]\n"
    "  ca import-signed              - Import signed cert to finalize sub-CA\n"
    "    --csr-key <key-file> --cert <signed-cert-file>\n"
    "\n";

// Builds the exact error a gated command prints while the lock marker is present. The name is what
// the gate reports, which can be only the leading words: "backup restore f" reports "backup
// restore" and "ceremony verify f" reports "ceremony".
std::string lock_message(const std::string& name) {
  return "Error: State error: Invalid state: CA is LOCKED: '" + name +
         "' is not permitted after installation. Remove CA_LOCKED from the state directory to unlock (requires admin "
         "access).\n";
}

// Each call starts a fresh process with -s set to the fixture's directory and the whole line
// passed as one -c argument, so the shell does the word splitting, not the test.
class SingleCommand : public ::testing::Test {
 protected:
  testing::CommandResult command(const std::string& line) {
    return run_grelk({"-s", dir_.path().string(), "-c", line});
  }
  // One state directory is shared by every call in a test, so a marker written here, such as
  // CA_LOCKED, affects each later call in that test.
  TempDir dir_;
};

TEST_F(SingleCommand, VersionAndHelpAnswerOnStandardOutput) {
  // Words after version are ignored rather than refused.
  auto version = command("version extra words");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(without_log_lines(version.out), "GRELK Shell v0.3.0-beta.9\n");
  EXPECT_EQ(version.err, "");

  auto help = command("help");
  EXPECT_EQ(help.status, 0);
  std::string general = without_log_lines(help.out);
  EXPECT_TRUE(general.starts_with("\nGRELK Shell Commands\n====================\n")) << general;
  EXPECT_NE(general.find("  cert revoke <serial> <reason> --admin-pfx <path> - Revoke certificate\n"),
            std::string::npos);
  // "?" must answer byte for byte as help does.
  EXPECT_EQ(without_log_lines(command("?").out), general);

  EXPECT_EQ(without_log_lines(command("help ca").out), kCaHelp);
  // Help for an unknown topic still succeeds and says so on standard output, not as an error.
  EXPECT_EQ(without_log_lines(command("help status").out), "No help available for: status\n");
}

TEST_F(SingleCommand, LinesAreSplitByShellQuoting) {
  // Quoted pieces that touch form one word.
  EXPECT_EQ(without_log_lines(command("he'lp' \"c\"a").out), kCaHelp);
  // The escaped space joins "help ca" into one word, which names no command, so nothing reaches
  // standard output.
  EXPECT_EQ(without_log_lines(command("help\\ ca").out), "");
  auto joined = command("'help ca'");
  EXPECT_EQ(joined.status, 1);
  EXPECT_EQ(joined.err, "Error: Unknown command: help ca\n");
  // Inside double quotes the backslash yields a literal quote, so the first word is a"b; the
  // trailing x is not part of the reported name.
  auto escaped = command("\"a\\\"b\" x");
  EXPECT_EQ(escaped.err, "Error: Unknown command: a\"b\n");
  auto unclosed = command("ca 'x");
  EXPECT_EQ(unclosed.status, 1);
  EXPECT_EQ(unclosed.err, "Error: Invalid argument: Invalid command syntax (check for unclosed quotes)\n");
  // A trailing backslash with nothing to escape gets the same message as an unclosed quote.
  EXPECT_EQ(command("ca \\").err, "Error: Invalid argument: Invalid command syntax (check for unclosed quotes)\n");
  // Empty quotes make one empty word, reported as an unknown command with an empty name rather
  // than skipped like a blank line.
  EXPECT_EQ(command("''").err, "Error: Unknown command: \n");
}

TEST_F(SingleCommand, UnknownWordsFailWithStatusOne) {
  // exit and quit mean nothing under -c, and the upper-case CA is unknown too, so command words
  // must match exactly, case included.
  for (const char* word : {"exit", "quit", "CA", "frobnicate"}) {
    auto result = command(std::string(word) + " list");
    EXPECT_EQ(result.status, 1) << word;
    EXPECT_EQ(result.err, std::string("Error: Unknown command: ") + word + "\n");
    EXPECT_EQ(without_log_lines(result.out), "");
  }
}

TEST_F(SingleCommand, TheLockGateAppliesToOneLineToo) {
  // An empty file is enough; only the marker's presence counts.
  testing::write_file(dir_ / "CA_LOCKED", "");
  auto result = command("ca init");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, lock_message("ca init"));
  // The lock is also announced as an INFO log line, which goes to standard output, so it is
  // searched for in out.
  EXPECT_NE(result.out.find(" INFO grelk_shell::state: CA is LOCKED — all modifying operations are disabled\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(command("backup restore f").err, lock_message("backup restore"));
  EXPECT_EQ(command("ceremony verify f").err, lock_message("ceremony"));
  // Lines that change nothing pass the gate.
  auto version = command("version");
  EXPECT_EQ(version.status, 0);
  // With no CA this may fail for another reason, but the error must never be the lock.
  EXPECT_EQ(command("ca list").err.find("LOCKED"), std::string::npos);
}

TEST_F(SingleCommand, TheSystemWideMarkerLocksTheStateToo) {
  TempDir scratch;
  // Returns nothing where the runner cannot set up a private mount namespace for the marker, so
  // the test is skipped rather than failed.
  auto result = run_grelk_with_system_marker(scratch, {"-s", dir_.path().string(), "-c", "cert issue"});
  if (!result) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->err, lock_message("cert issue"));
  EXPECT_NE(result->out.find("CA is LOCKED — all modifying operations are disabled"), std::string::npos);
}

// Lines arrive on standard input with no -c. HOME points at the temporary directory, so a history
// file would appear where the tests look for one, and the state lives in a subdirectory beside it.
class PipedInput : public ::testing::Test {
 protected:
  testing::CommandResult shell(const std::string& input) {
    return run_grelk({"-s", (dir_ / "state").string()}, input, {"HOME=" + dir_.path().string()});
  }
  TempDir dir_;
};

// A db line starts loading the client library beside the state, on a
// thread of its own; where no thread is to be had (an account at its
// process limit) the line runs all the same, on the command's own thread.
TEST_F(SingleCommand, ADbLineRunsWithoutAThreadToBeHad) {
  // Prefix words that run the shell under a process limit; empty where no such limit can be
  // arranged.
  const auto limited = threadless_prefix();
  if (!limited) GTEST_SKIP() << "no process limit to be set up here";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  std::vector<std::string> words = *limited;
  for (auto& word : grelk_command({"-s", (dir_ / "state").string(), "-c",
                                   "db status postgresql://nobody@127.0.0.1:1/nothing"})) {
    words.push_back(std::move(word));
  }
  // Port 1 on the loopback address is expected to refuse. A FAILED report with status 1 and no
  // "terminate" in err shows the missing thread was absorbed, not fatal.
  const auto result = testing::run(words);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.out.find("Connection: FAILED"), std::string::npos) << result.out << result.err;
  EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
}

TEST_F(PipedInput, ShowsTheBannerButNoPromptAndEndsAtExit) {
  // The blank "  " line is skipped, exit ends the loop before the last version runs, and no prompt
  // text reaches standard output.
  auto result = shell("version\n  \nexit\nversion\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(without_log_lines(result.out), std::string(kBanner) + "GRELK Shell v0.3.0-beta.9\nGoodbye!\n");
  EXPECT_EQ(result.err, "");
  // Lines from a pipe are not history.
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".grelk_history"));
}

TEST_F(PipedInput, LeavesAtQuitAndEndOfInput) {
  // Each input leaves with Goodbye and status 0: a padded quit, an unknown EXIT followed by a last
  // line with no newline, no input at all, and a CRLF line.
  for (const char* input : {" quit \n", "\tEXIT\nversion", "", "version\r\n"}) {
    auto result = shell(input);
    EXPECT_EQ(result.status, 0) << input;
    EXPECT_TRUE(without_log_lines(result.out).ends_with("Goodbye!\n")) << input;
  }
  auto exit_upper = shell("EXIT\n");
  EXPECT_EQ(exit_upper.err, "Error: Unknown command: EXIT\n");
  // A last line without a newline still runs before end of input ends the loop.
  EXPECT_EQ(without_log_lines(shell("version").out), std::string(kBanner) + "GRELK Shell v0.3.0-beta.9\nGoodbye!\n");
}

TEST_F(PipedInput, FailingLinesReportAndTheShellGoesOn) {
  // Both failures are written to err in order, the loop continues, and the run still exits 0.
  auto result = shell("ca 'x\nfrobnicate\nhelp status\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "Error: Invalid argument: Invalid command syntax (check for unclosed quotes)\n"
            "Error: Unknown command: frobnicate\n");
  EXPECT_EQ(without_log_lines(result.out), std::string(kBanner) + "No help available for: status\nGoodbye!\n");
}

TEST_F(PipedInput, BackspacesEditTheLine) {
  // Each \b removes the character before it, so "versiox\bn" becomes "version"; the two at the
  // start of the next line have nothing to remove and vanish.
  auto result = shell("versiox\bn\n\b\bversion\n");
  EXPECT_EQ(without_log_lines(result.out),
            std::string(kBanner) + "GRELK Shell v0.3.0-beta.9\nGRELK Shell v0.3.0-beta.9\nGoodbye!\n");
}

// The lines after the unreadable one are lost: the run is no success.
TEST_F(PipedInput, TextThatIsNotUtf8EndsTheLoopWithAFailure) {
  // The first version answers; the invalid byte ends the loop with an Io error and status 1, with
  // no Goodbye, and the second version never runs.
  auto result = shell("version\n\xFF\nversion\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Io(")) << result.err;
  EXPECT_EQ(without_log_lines(result.out), std::string(kBanner) + "GRELK Shell v0.3.0-beta.9\n");
}

TEST_F(PipedInput, AHistoryFileIsLeftUntouched) {
  // The piped run neither appends to nor rewrites an existing history file.
  testing::write_file(dir_ / ".grelk_history", "old entry\n");
  auto result = shell("version\nexit\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(testing::read_file(dir_ / ".grelk_history"), "old entry\n");
}

}  // namespace
}  // namespace grelk::e2e
