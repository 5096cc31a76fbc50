/*
 * Tests parse_command_line through three helpers, each of which first puts the program name in
 * front of the words. parse returns the raw variant. parsed demands a Cli and ended demands a
 * ParseExit, and on the wrong kind each marks the test failed and returns a default-built value,
 * so the test runs on instead of throwing. The cases cover defaults, how the option and the
 * DATABASE_URL value combine, where top-level options may appear, subcommand arguments and
 * defaults, and usage errors with status 2 on the error stream. They also cover the escaping of
 * echoed words, and help and version with status 0 on the output stream.
 */
#include "shell/cli.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

// words is taken by value, so the program name is inserted without touching the caller's list. env
// stands for the DATABASE_URL value, and nullptr means unset.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words, const char* env = nullptr) {
  words.insert(words.begin(), "grelk-shell");
  return parse_command_line(words, env);
}

// On a ParseExit this returns an empty Cli, so later EXPECTs compare against defaults rather than
// throwing from std::get.
Cli parsed(std::vector<std::string> words, const char* env = nullptr) {
  auto result = parse(words, env);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

// A default ParseExit has status 0 and empty streams, so a wrongly successful parse also fails the
// status checks that follow.
ParseExit ended(std::vector<std::string> words) {
  auto result = parse(words);
  if (!std::holds_alternative<ParseExit>(result)) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return std::get<ParseExit>(result);
}

TEST(CommandLine, DefaultsWithoutArguments) {
  Cli cli = parsed({});
  EXPECT_EQ(cli.state_dir, ".grelk");
  EXPECT_FALSE(cli.database_url);
  EXPECT_FALSE(cli.command);
  EXPECT_FALSE(cli.subcommand);
}

// An empty variable value still counts as set and becomes an empty URL. The option replaces the
// variable's value outright.
TEST(CommandLine, DatabaseUrlOptionWinsOverTheVariableAndEmptyCounts) {
  EXPECT_EQ(parsed({}, "").database_url, std::optional<std::string>(""));
  EXPECT_EQ(parsed({}, "postgres://env").database_url, std::optional<std::string>("postgres://env"));
  EXPECT_EQ(parsed({"--database-url", "postgres://opt"}, "postgres://env").database_url,
            std::optional<std::string>("postgres://opt"));
  EXPECT_EQ(ended({"--database-url", "\xFF"}).status, 2);
  // ended takes no variable value, so this case uses parse and std::get directly; std::get throws
  // if the parse succeeds.
  EXPECT_EQ(std::get<ParseExit>(parse({}, "\xFF")).status, 2);
}

TEST(CommandLine, TopLevelOptionsOnlyBeforeTheSubcommand) {
  Cli cli = parsed({"-s", "/tmp/x", "-c", "status", "repl"});
  EXPECT_EQ(cli.state_dir, "/tmp/x");
  EXPECT_EQ(cli.command, std::optional<std::string>("status"));
  EXPECT_TRUE(cli.subcommand && std::holds_alternative<ReplArgs>(*cli.subcommand));
  EXPECT_FALSE(cli.is_database_command());
  // Top-level options are accepted only before the subcommand: placed after repl or dual-control
  // show, they are usage errors.
  EXPECT_EQ(ended({"repl", "-c", "status"}).status, 2);
  EXPECT_EQ(ended({"dual-control", "show", "--database-url", "x"}).status, 2);
  // A state directory path may hold any bytes.
  EXPECT_EQ(parsed({"--state-dir", "dir\xFF"}).state_dir, std::filesystem::path("dir\xFF"));
}

// A bare enroll gets every default, and any admin command counts as a database command.
TEST(CommandLine, AdminDefaultsAndArguments) {
  Cli cli = parsed({"admin", "enroll"});
  ASSERT_TRUE(cli.subcommand && std::holds_alternative<AdminArgs>(*cli.subcommand));
  const AdminCommand enroll = std::get<AdminArgs>(*cli.subcommand).command;
  EXPECT_EQ(enroll.kind, AdminCommand::Kind::Enroll);
  EXPECT_FALSE(enroll.force);
  EXPECT_FALSE(enroll.non_interactive);
  EXPECT_EQ(enroll.username, "admin");
  EXPECT_EQ(enroll.display_name, "Administrator");
  EXPECT_EQ(enroll.email, kDefaultAdminEmail);
  EXPECT_TRUE(cli.is_database_command());

  // Each option given in its two-word form replaces its default, and the two flags can be
  // combined.
  cli = parsed({"admin", "enroll", "--force", "--non-interactive", "--username", "ann", "--display-name", "Ann A",
                "--email", "ann@example.org"});
  const AdminCommand full = std::get<AdminArgs>(*cli.subcommand).command;
  EXPECT_TRUE(full.force && full.non_interactive);
  EXPECT_EQ(full.username, "ann");
  EXPECT_EQ(full.display_name, "Ann A");
  EXPECT_EQ(full.email, "ann@example.org");

  const AdminCommand revoke = std::get<AdminArgs>(*parsed({"admin", "revoke", "bob"}).subcommand).command;
  EXPECT_EQ(revoke.kind, AdminCommand::Kind::Revoke);
  EXPECT_EQ(revoke.username, "bob");
}

TEST(CommandLine, RecoveryAndDualControlCommands) {
  const RecoveryCommand log =
      std::get<RecoveryArgs>(*parsed({"recovery", "audit-log", "-l", "-5"}).subcommand).command;
  EXPECT_EQ(log.kind, RecoveryCommand::Kind::AuditLog);
  EXPECT_EQ(log.limit, -5);
  EXPECT_EQ(std::get<RecoveryArgs>(*parsed({"recovery", "audit-log"}).subcommand).command.limit, 20);
  // The joined --limit= form parses the smallest int64 exactly, while one above the largest is
  // refused among the usage errors below.
  EXPECT_EQ(std::get<RecoveryArgs>(*parsed({"recovery", "audit-log", "--limit=-9223372036854775808"}).subcommand)
                .command.limit,
            INT64_MIN);
  const RecoveryCommand unlock = std::get<RecoveryArgs>(*parsed({"recovery", "unlock", "eve"}).subcommand).command;
  EXPECT_EQ(unlock.kind, RecoveryCommand::Kind::Unlock);
  EXPECT_EQ(unlock.username, "eve");

  const DualControlCommand set =
      std::get<DualControlArgs>(*parsed({"dual-control", "set", "ca.revoke", "DUAL"}).subcommand).command;
  EXPECT_EQ(set.kind, DualControlCommand::Kind::Set);
  EXPECT_EQ(set.operation, "ca.revoke");
  EXPECT_EQ(set.level, "DUAL");
  const DualControlCommand cancel =
      std::get<DualControlArgs>(*parsed({"dual-control", "cancel", "APRV-1"}).subcommand).command;
  EXPECT_EQ(cancel.kind, DualControlCommand::Kind::Cancel);
  EXPECT_EQ(cancel.request_id, "APRV-1");
  // A leading plus sign is accepted and dropped, so +7 gives 7.
  EXPECT_EQ(std::get<DualControlArgs>(*parsed({"dual-control", "audit-log", "--limit", "+7"}).subcommand)
                .command.limit,
            7);
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
  // Refused cases include unknown or wrongly cased words, missing or extra positionals,
  // non-decimal or out-of-range limits, repeated options or flags, a value on a flag, malformed
  // bytes in a value, and a second subcommand after the first. Each must write nothing to out and
  // something to err.
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--bogus"},
      {"admin", "--version"},
      {"dual-control", "set", "ca.revoke"},
      {"admin", "revoke"},
      {"admin", "revoke", "a", "b"},
      {"recovery", "audit-log", "--limit", "ten"},
      {"recovery", "audit-log", "--limit", "0x10"},
      {"recovery", "audit-log", "--limit", "9223372036854775808"},
      {"recovery", "audit-log", "-l", "1", "-l", "2"},
      {"-c", "a", "-c", "b"},
      {"-s", "a", "--state-dir", "b"},
      {"admin", "enroll", "--force", "--force"},
      {"admin", "enroll", "--force=yes"},
      {"admin", "enroll", "--username", "\xFF"},
      {"-c", "\xC3"},
      {"repl", "repl"},
      {"admin", "enroll", "recovery", "status"},
      {"Admin"},
      {"dual", "show"},
      {"help", "nothing"},
  };
  for (const auto& words : cases) {
    ParseExit exit = ended(words);
    EXPECT_EQ(exit.status, 2) << words.front();
    EXPECT_EQ(exit.out, "") << words.front();
    EXPECT_NE(exit.err, "") << words.front();
  }
}

// A word the parser names in its message reaches the terminal escaped, a
// line feed in it too; the message's own lines stay lines.
TEST(CommandLine, UsageErrorsNameTheWordEscaped) {
  // shown is the form the parser must print: each control byte, the carriage return, the line feed
  // and both bytes of the trailing pair become lowercase \x escapes.
  const std::string evil = "x\x1b]0;PWNED\x07\r\nFAKE\xC2\x9B";
  const std::string shown = "x\\x1b]0;PWNED\\x07\\x0d\\x0aFAKE\\xc2\\x9b";
  const std::vector<std::vector<std::string>> cases = {
      {evil},
      {"help", evil},
      {"admin", "help", evil},
      {"admin", "revoke", "ops", evil},
      {"recovery", "audit-log", "--limit", evil},
      {"--" + evil},
  };
  // The word is placed wherever the parser echoes one: as a command, as a help topic, as an extra
  // positional, as a limit value and as an option name.
  for (const auto& words : cases) {
    ParseExit exit = ended(words);
    EXPECT_EQ(exit.status, 2);
    // The escaped form must appear, no raw control byte or raw byte pair may remain, the word's
    // line feed must not start a line, and the message must still end with its own line feed.
    EXPECT_NE(exit.err.find(shown), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find_first_of("\x1b\x07\r"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("\xC2\x9B"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.find("\nFAKE"), std::string::npos) << exit.err;
    EXPECT_EQ(exit.err.back(), '\n') << exit.err;
  }
}

// A group named without a subcommand prints that group's help, but as a usage error: status 2 and
// on the error stream, with the revoke description among the listed subcommands.
TEST(CommandLine, MissingSubcommandPrintsThatHelpOnStandardError) {
  for (std::string group : {"admin", "recovery", "dual-control"}) {
    ParseExit exit = ended({group});
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_NE(exit.err.find("Usage: grelk-shell " + group), std::string::npos) << exit.err;
  }
  EXPECT_NE(ended({"admin"}).err.find("Revoke an admin's certificate"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionEndWithStatusZeroOnStandardOutput) {
  ParseExit version = ended({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "grelk-shell 0.3.0-beta.9\n");
  EXPECT_EQ(ended({"-V"}).out, "grelk-shell 0.3.0-beta.9\n");

  // -h and --help print different headings, so the two help texts are checked separately.
  ParseExit short_help = ended({"-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.err, "");
  EXPECT_NE(short_help.out.find("GRELK Shell - Interactive CA Management"), std::string::npos);
  EXPECT_NE(ended({"--help"}).out.find("GRELK Interactive Shell for CA Management"), std::string::npos);

  // help works as a leading word, as a word after a group, and as -h or --help after a subcommand.
  // Every form prints usage on standard output with status 0.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"help"}, {"admin", "-h"}, {"help", "admin"}, {"admin", "help"},
                                             {"help", "dual-control", "set"}, {"dual-control", "set", "--help"},
                                             {"recovery", "help", "audit-log"}}) {
    ParseExit help = ended(words);
    EXPECT_EQ(help.status, 0) << words.back();
    EXPECT_NE(help.out.find("Usage: grelk-shell"), std::string::npos) << words.back();
  }
  EXPECT_NE(ended({"help", "dual-control", "set"}).out.find("Control level (SINGLE, DUAL, TRIPLE)"),
            std::string::npos);
  // A subcommand's help lists its option's value name and description.
  std::string audit = ended({"recovery", "audit-log", "-h"}).out;
  EXPECT_NE(audit.find("LIMIT"), std::string::npos);
  EXPECT_NE(audit.find("Number of entries to show"), std::string::npos);
}

}  // namespace
}  // namespace grelk::shell
