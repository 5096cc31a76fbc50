// test-labels: e2e
// The command line and start-up of grelk-shell, run as a process: exit
// statuses, which stream carries what, and the state directory at start.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

// The start-up line logged when the state directory has no state file. Log lines and command
// output share standard output, so tests look for this line as a suffix or substring of that
// stream and never compare the whole stream to it.
const std::string kFresh = " INFO grelk_shell::state: No existing state found, starting fresh\n";

// Both spellings of the version flag print the same single line. Help text is checked by
// substrings rather than whole, so small layout changes to it do not break the test.
TEST(CommandLine, VersionAndHelpGoToStandardOutputWithStatusZero) {
  auto version = run_grelk({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "grelk-shell 0.3.0-beta.9\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(run_grelk({"-V"}).out, "grelk-shell 0.3.0-beta.9\n");

  auto short_help = run_grelk({"-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_NE(short_help.out.find("GRELK Shell - Interactive CA Management"), std::string::npos);
  // Each phrase is an option, a value name or a subcommand summary that the short help must
  // contain. The text after << names whichever phrase is missing.
  for (const char* text : {"--state-dir", "STATE_DIR", "Path to state directory", "DATABASE_URL",
                           "Database URL (required for recovery/dual-control commands)", "COMMAND",
                           "Execute a single command and exit", "Admin enrollment and management commands",
                           "Recovery system commands (requires shares)", "Dual control commands (approval workflow)",
                           "Launch interactive REPL"}) {
    EXPECT_NE(short_help.out.find(text), std::string::npos) << text;
  }
  // --help prints a long form whose headline differs from the one -h prints, so each form is
  // checked for its own headline.
  auto long_help = run_grelk({"--help"});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_NE(long_help.out.find("GRELK Interactive Shell for CA Management"), std::string::npos);

  // The help word followed by a subcommand path prints that subcommand's help with status 0, just
  // as --help placed after the path does.
  auto help_word = run_grelk({"help", "recovery", "audit-log"});
  EXPECT_EQ(help_word.status, 0);
  EXPECT_NE(help_word.out.find("Number of entries to show"), std::string::npos);
  // The dual-control audit-log help must say "Number of entries" but not the recovery wording
  // "Number of entries to show". This shows that each of the two audit-log subcommands prints its
  // own description of the option.
  auto dual_help = run_grelk({"dual-control", "audit-log", "--help"});
  EXPECT_EQ(dual_help.status, 0);
  EXPECT_NE(dual_help.out.find("Number of entries"), std::string::npos);
  EXPECT_EQ(dual_help.out.find("Number of entries to show"), std::string::npos);
}

// Each case must fail to parse. They cover a flag in the wrong position, a missing or malformed
// value, an option given twice, an unknown word, and a subcommand with a required argument left
// out.
TEST(CommandLine, UsageErrorsPrintTheParsersMessageWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"admin", "--version"},
      {"repl", "-c", "status"},
      {"dual-control", "set", "ca.revoke"},
      {"recovery", "audit-log", "--limit", "ten"},
      {"dual-control", "show", "--database-url", "postgres://x"},
      {"-c", "a", "-c", "b"},
      {"admin", "enroll", "--force", "--force"},
      {"frobnicate"},
      {"admin", "revoke"},
  };
  // Each case gets its own fresh directory, so a state directory left behind by an earlier case
  // cannot hide one created by this case.
  for (const auto& args : cases) {
    TempDir dir;
    std::vector<std::string> full = {"-s", (dir / "state").string()};
    full.insert(full.end(), args.begin(), args.end());
    auto result = run_grelk(full);
    // Status 2 marks a usage error. It is distinct from status 1, which later tests expect when a
    // command parses and then fails.
    EXPECT_EQ(result.status, 2) << args.front() << " " << result.err;
    EXPECT_EQ(result.out, "") << args.front();
    EXPECT_NE(result.err, "") << args.front();
    // Nothing is read or written before the parse succeeds.
    EXPECT_FALSE(std::filesystem::exists(dir / "state")) << args.front();
  }
  // When a required positional is missing, the parser's message names the missing value, here
  // LEVEL.
  EXPECT_NE(run_grelk({"dual-control", "set", "ca.revoke"}).err.find("LEVEL"), std::string::npos);
}

// A group word with no subcommand is a usage error with status 2. Its help goes to standard error,
// and each pair gives one summary line that only that group's help contains.
TEST(CommandLine, AGroupWithoutSubcommandPrintsItsHelpOnStandardError) {
  const std::pair<const char*, const char*> groups[] = {
      {"admin", "Re-enroll admin with a new certificate"},
      {"recovery", "Create emergency admin account (Level 2)"},
      {"dual-control", "Cancel a pending request (initiator only)"},
  };
  for (const auto& [group, line] : groups) {
    auto result = run_grelk({group});
    EXPECT_EQ(result.status, 2) << group;
    EXPECT_EQ(result.out, "") << group;
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
  }
}

// These command lines all parse, so a failure shows as status 1 from the runner rather than status
// 2 from the parser.
TEST(CommandLine, ParsedRoadsReachTheirRunners) {
  TempDir dir;
  const std::string state = (dir / "state").string();
  // Options before the subcommand word are the top level's: one line runs.
  auto both = run_grelk({"-s", state, "-c", "version", "repl"});
  EXPECT_EQ(both.status, 0) << both.err;
  // without_log_lines strips the start-up log lines, so only the command's own output is compared.
  EXPECT_EQ(without_log_lines(both.out), "GRELK Shell v0.3.0-beta.9\n");
  // Well-formed database subcommands parse and go on to need a database URL.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"admin", "enroll"}, {"recovery", "audit-log", "-l", "-5"}, {"dual-control", "set", "ca.revoke", "DUAL"}}) {
    std::vector<std::string> full = {"-s", state};
    full.insert(full.end(), args.begin(), args.end());
    auto result = run_grelk(full);
    // Status 1 rather than 2 shows that parsing succeeded, which includes "-5" being taken as the
    // value of -l. The error text appears in quoted form on standard error.
    EXPECT_EQ(result.status, 1) << args.front();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: \"DATABASE_URL required for this command\"\n") << args.front();
  }
}

// The binary the tests run is the one operators run: it names no variable
// that only a test would set (a test's choices reach the code through its
// interfaces, in the unit tests, or from outside the process).
TEST(StartUp, TheShellReadsNoTestSeamFromTheEnvironment) {
  // Searches the shell binary's raw bytes for the prefix. Any string that starts with it anywhere
  // in the binary fails the test.
  EXPECT_EQ(testing::read_file(testing::shell_binary()).find("GRELK_TEST"), std::string::npos);
}

TEST(StartUp, WithoutArgumentsTheShellRunsOnDotGrelk) {
  // Runs the binary through a shell so that the working directory and HOME can be set. HOME=. puts
  // the default .grelk in the temp directory, and env -u drops any GRELK_LOG from the caller.
  // Reading stdin from /dev/null ends the interactive loop at once.
  TempDir dir;
  auto result = testing::run_shell("cd " + shell_quote(dir.path().string()) +
                                   " && exec env -u GRELK_LOG NO_COLOR=1 HOME=. " +
                                   shell_quote(testing::shell_binary().string()) + " </dev/null");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The interactive banner ends with the help hint, and end of input then prints Goodbye.
  EXPECT_TRUE(result.out.ends_with("  Type 'help' for available commands.\n\nGoodbye!\n")) << result.out;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".grelk"));
}

// An empty -c line still runs start-up. Start-up creates the missing parents a and b, but it
// writes no state.json when nothing has changed.
TEST(StartUp, AFreshStateDirectoryIsCreatedAndNothingWritten) {
  TempDir dir;
  auto state_dir = dir / "a" / "b";
  auto result = run_grelk({"-s", state_dir.string(), "-c", ""});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::filesystem::is_directory(state_dir));
  EXPECT_FALSE(std::filesystem::exists(state_dir / "state.json"));
  // ASSERT stops the test here if the fresh-start line is missing, so the next check never runs on
  // unexpected output.
  ASSERT_TRUE(result.out.ends_with(kFresh)) << result.out;
  EXPECT_EQ(without_log_lines(result.out), "");
}

TEST(StartUp, LinesThatHoldNoCommandRunNothing) {
  TempDir dir;
  // Empty lines, lines of blanks and lines starting with '#' are skipped. This holds even when the
  // text after the '#' would be a valid command.
  for (const char* line : {"", "   ", "# just a comment", "#ca init"}) {
    auto result = run_grelk({"-s", (dir / "s").string(), "-c", line});
    EXPECT_EQ(result.status, 0) << line;
    EXPECT_EQ(result.err, "") << line;
    EXPECT_EQ(without_log_lines(result.out), "") << line;
  }
}

// A state path that is a regular file ends the run with status 1. The error is printed in Io(...)
// form, so only that prefix is fixed.
TEST(StartUp, AStateDirectoryThatIsAFileFailsWithIo) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  auto result = run_grelk({"-s", (dir / "file").string(), "-c", "version"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Io(")) << result.err;
  EXPECT_EQ(without_log_lines(result.out), "");
}

// An unparsable state file stops the run before the command executes, and the file's content stays
// exactly "{".
TEST(StartUp, AStateFileThatDoesNotParseFailsWithJsonAndIsLeftAlone) {
  TempDir dir;
  testing::write_file(dir / "state.json", "{");
  auto result = run_grelk({"-s", dir.path().string(), "-c", "version"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Json(")) << result.err;
  EXPECT_EQ(testing::read_file(dir / "state.json"), "{");
}

// A state file holding one CA makes the load log line report that file's path and its counts: 1
// CA, 0 certificates and 0 CRLs.
TEST(StartUp, ALoadedStateIsReported) {
  TempDir dir;
  shell::PersistedState state;
  state.cas.emplace("root-ca", make_ca("root-ca", "Root CA"));
  write_state(dir.path(), state);
  auto result = run_grelk({"-s", dir.path().string(), "-c", "version"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(" INFO grelk_shell::state: Loaded state from " + (dir / "state.json").string() +
                            ": 1 CAs, 0 certs, 0 CRLs\n"),
            std::string::npos)
      << result.out;
}

TEST(StartUp, TheLogFilterAndColourFollowTheEnvironment) {
  TempDir dir;
  const std::vector<std::string> args = {"-s", dir.path().string(), "-c", "version"};
  const std::string version = "GRELK Shell v0.3.0-beta.9\n";

  // The warn filter and an empty GRELK_LOG both hide the info line, leaving only the version. A
  // value naming no level, such as "loud", still shows it. A directive for the state module shows
  // it, and one for another module hides it.
  EXPECT_EQ(run_grelk(args, "", {"GRELK_LOG=warn"}).out, version);
  EXPECT_EQ(run_grelk(args, "", {"GRELK_LOG="}).out, version);
  EXPECT_NE(run_grelk(args, "", {"GRELK_LOG=loud"}).out.find(kFresh), std::string::npos);
  EXPECT_NE(run_grelk(args, "", {"GRELK_LOG=grelk_shell::state=info"}).out.find(kFresh), std::string::npos);
  EXPECT_EQ(run_grelk(args, "", {"GRELK_LOG=grelk_common=debug"}).out, version);

  // With NO_COLOR=1, no escape byte appears anywhere in standard output.
  auto plain = run_grelk(args, "", {"NO_COLOR=1"});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // An empty NO_COLOR keeps colour, also into a pipe.
  auto coloured = run_grelk(args, "", {"NO_COLOR="});
  // In coloured output the level is green and the target dim, each followed by a reset code.
  // Colour stays on even though output goes to a pipe.
  EXPECT_NE(coloured.out.find("\x1b[32m INFO\x1b[0m \x1b[2mgrelk_shell::state:\x1b[0m"), std::string::npos)
      << coloured.out;
  EXPECT_TRUE(coloured.out.ends_with(version));
}

// The database subcommand wins over -c. The status command never runs, the state directory is not
// created, and the run fails for the missing URL.
TEST(DatabaseRoad, TakesPrecedenceOverCommandAndLoadsNoState) {
  TempDir dir;
  auto state_dir = dir / "state";
  auto result = run_grelk({"-s", state_dir.string(), "-c", "status", "dual-control", "show"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: \"DATABASE_URL required for this command\"\n");
  EXPECT_FALSE(std::filesystem::exists(state_dir));
}

// A DATABASE_URL that is set but empty counts as given, so it goes on to scheme validation instead
// of producing the missing-URL error.
TEST(DatabaseRoad, AnEmptyDatabaseUrlCountsAsGiven) {
  TempDir dir;
  auto result = run_grelk({"-s", dir.path().string(), "recovery", "status"}, "", {"DATABASE_URL="});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: invalid database URL: it must start with postgres:// or postgresql://\n");
}

// The refusal printed on standard error when a lock marker is found.
const std::string kRunnerLockLines =
    "ERROR: CA is LOCKED — all administrative operations are disabled after installation.\n"
    "       Admin, Recovery, and DualControl commands are blocked.\n"
    "       Remove CA_LOCKED from the state directory to unlock (requires admin access).\n";

// With no DATABASE_URL set, the lock message is what appears. This shows that the empty CA_LOCKED
// file is checked before the URL, for each of the three groups.
TEST(DatabaseRoad, ALockMarkerRefusesEverySubcommandBeforeTheUrl) {
  TempDir dir;
  testing::write_file(dir / "CA_LOCKED", "");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"admin", "list"}, {"recovery", "status"}, {"dual-control", "show"}}) {
    std::vector<std::string> full = {"-s", dir.path().string()};
    full.insert(full.end(), args.begin(), args.end());
    auto result = run_grelk(full);
    EXPECT_EQ(result.status, 1) << args.front();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kRunnerLockLines);
  }
}

// A CA_LOCKED directory counts as a marker. A symlink to a missing target does not, so that run
// reaches the URL check.
TEST(DatabaseRoad, ADirectoryLocksButADanglingLinkDoesNot) {
  TempDir locked, dangling;
  std::filesystem::create_directory(locked / "CA_LOCKED");
  std::filesystem::create_symlink(dangling / "nowhere", dangling / "CA_LOCKED");
  EXPECT_EQ(run_grelk({"-s", locked.path().string(), "dual-control", "show"}).err, kRunnerLockLines);
  auto result = run_grelk({"-s", dangling.path().string(), "dual-control", "show"});
  EXPECT_EQ(result.err, "Error: \"DATABASE_URL required for this command\"\n");
}

// The helper returns nothing when no private mount namespace can be set up, and the test is then
// skipped rather than failed.
TEST(DatabaseRoad, TheSystemWideMarkerLocksToo) {
  TempDir dir, scratch;
  auto result = run_grelk_with_system_marker(scratch, {"-s", dir.path().string(), "dual-control", "show"});
  if (!result) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->err, kRunnerLockLines);
}

}  // namespace
}  // namespace grelk::e2e
