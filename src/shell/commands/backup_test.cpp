/*
 * Tests for the `backup` command, run through the shell fixture's `run_handler`, which returns the
 * printed output with the result. They cover the subcommand dispatch and its errors, how
 * `backup_output_directory` turns `--output` into a directory, what create and list print, and the
 * backup types. They also cover the notes about the output directory, the encrypted prompts and
 * restore. `test::NoTerminal` and `test::FakeTerminal` decide whether a prompt fails or reads the
 * typed keys, so each test sets one before any command that prompts.
 */
#include "shell/commands/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/commands/command_test_support.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using test::StateFixture;

// Lists every entry of `dir`, archives or not. The error_code overload makes a missing directory
// yield an empty list instead of throwing.
std::vector<fs::path> archives_in(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) found.push_back(entry.path());
  return found;
}

// Fills only the id and the common name, which is all these tests compare when they look CAs up by
// id.
StoredCa ca_record(const std::string& id) {
  StoredCa ca;
  ca.id = id;
  ca.common_name = "CA " + id;
  return ca;
}

// The path of the state directory's backup directory, where a create without `--output` writes and
// which list reads.
class BackupCommand : public StateFixture {
 protected:
  fs::path backups() const { return state_dir() / "backups"; }
};

// Subcommands are matched case-sensitively, so "CREATE" is unknown. The restore file is checked
// with stat before any prompt, and its extra word "ignored" only draws a warning, so the output
// holds just the title.
TEST_F(BackupCommand, SubcommandsAndTheirArguments) {
  EXPECT_EQ(run_handler(cmd_backup, {}).error(), "Missing argument: subcommand (create, restore, list)");
  EXPECT_EQ(run_handler(cmd_backup, {"CREATE"}).error(), "Unknown command: backup CREATE");
  EXPECT_EQ(run_handler(cmd_backup, {"restore"}).error(), "Missing argument: backup file path");
  // A missing file fails before any prompt (there is no terminal here).
  test::NoTerminal no_terminal;
  auto missing = run_handler(cmd_backup, {"restore", "/no/such/backup.tar.gz", "ignored"});
  EXPECT_EQ(missing.error(), "Invalid argument: Backup file not found: /no/such/backup.tar.gz");
  EXPECT_EQ(missing.out, "\nRestoring Backup\n" + std::string(40, '=') + "\n\n");
}

// Traces: "/mnt/usb/" drops the trailing empty part and leaves "/mnt". "rel/./dir/." drops each
// "." after the first part and leaves "rel". A bare name has no parent, so it gives the empty
// path. "/" alone and "" give the state directory. The expected "/" for the repeated option is the
// parent of "/first", so the first occurrence is the one read.
TEST_F(BackupCommand, OutputDirectoryIsTheParentOfTheGivenPath) {
  const fs::path state = "/srv/state";
  const std::pair<std::vector<std::string>, fs::path> cases[] = {
      {{"create"}, "/srv/state/backups"},
      {{"create", "-o"}, "/srv/state/backups"},
      {{"create", "--output", "/mnt/usb"}, "/mnt"},
      {{"create", "-o", "/mnt/usb/x.tar.gz"}, "/mnt/usb"},
      {{"create", "-o", "/mnt/usb/"}, "/mnt"},
      {{"create", "-o", "rel/./dir/."}, "rel"},
      {{"create", "-o", "name.tar.gz"}, ""},
      {{"create", "-o", "./name.tar.gz"}, "."},
      {{"create", "-o", "/mnt"}, "/"},
      {{"create", "-o", "/"}, state},
      {{"create", "-o", ""}, state},
      {{"create", "-o", "/first", "--output", "/second/x"}, "/"},
  };
  for (const auto& [words, expected] : cases) {
    // Reading starts after the subcommand word, as in `backup_create`.
    CommandWords read(words, 1);
    EXPECT_EQ(backup_output_directory(state, read.value({"-o", "--output"})), expected) << words.back();
  }
}

// With no backups directory yet, entering it fails with ENOENT, which list reports as no backups
// rather than as an error.
TEST_F(BackupCommand, CreateWritesIntoTheBackupDirectoryAndListShowsIt) {
  auto empty = run_handler(cmd_backup, {"list"});
  ASSERT_TRUE(empty.result);
  EXPECT_EQ(empty.out, "\nAvailable Backups\n" + std::string(40, '=') + "\n\nNo backups found.\nBackup directory: " +
                           backups().string() + "\n");

  ASSERT_TRUE(state().add_ca(ca_record("root")));
  auto created = run_handler(cmd_backup, {"create"});
  ASSERT_TRUE(created.result) << created.error();
  const auto files = archives_in(backups());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("grelk_backup_full_") && name.ends_with(".tar.gz") && name.find(".enc") == std::string::npos) << name;
  // The archive holds CA keys unencrypted, so it must be readable by its owner only.
  EXPECT_EQ(test::file_mode(files[0]), 0600u);
  EXPECT_EQ(created.out, "\nCreating Backup\n" + std::string(40, '=') + "\n\nSource:     " + state_dir().string() +
                             "\nType:       Full\nEncrypted:  No\n\nBackup created successfully!\nFile: " +
                             files[0].string() + "\n\n");

  // Beside it: a file that is no archive, one with the other extension, and
  // a link named like an archive whose target is gone.
  grelk::testing::write_file(backups() / "notes.txt", "");
  grelk::testing::write_file(backups() / ".grelk-backup", "");
  grelk::testing::write_file(backups() / "old.grelk-backup", std::string(1536, 'x'));
  // The link's target does not exist, so opening it with O_PATH follows the link and fails.
  fs::create_symlink(backups() / "gone", backups() / "grelk_backup_full_dangling.tar.gz");
  auto listed = run_handler(cmd_backup, {"list", "ignored"});
  ASSERT_TRUE(listed.result);
  EXPECT_TRUE(listed.out.starts_with("\nAvailable Backups\n" + std::string(40, '=') +
                                     "\n\nFilename                                 Modified        Size      \n" +
                                     std::string(70, '-') + "\n"))
      << listed.out;
  // The archive's row starts with its name, and its modified time starts with the year.
  EXPECT_NE(listed.out.find("\n" + name + " 20"), std::string::npos) << listed.out;
  // The dangling link has a 33-character name padded to 40, then the separator and "Unknown"
  // padded to 15 for both unread columns.
  EXPECT_NE(listed.out.find("\ngrelk_backup_full_dangling.tar.gz        Unknown         Unknown   \n"),
            std::string::npos)
      << listed.out;
  // 1536 bytes / 1024 = 1.5, printed as "1.5 KB" and padded to the 10-character size column, which
  // ends the row.
  EXPECT_NE(listed.out.find(" 1.5 KB    \n"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("notes.txt"), std::string::npos);
  // A name whose only dot is its first character has no extension under `is_backup_name`.
  EXPECT_EQ(listed.out.find("\n.grelk-backup"), std::string::npos);
  EXPECT_TRUE(listed.out.ends_with("\n\n"));

  // Once everything is removed, the directory exists but nothing matches, which gives the other
  // empty message.
  for (const auto& file : archives_in(backups())) fs::remove(file);
  auto none = run_handler(cmd_backup, {"list"});
  EXPECT_NE(none.out.find("No backups found in: " + backups().string() + "\n\n"), std::string::npos);
}

// The type word is matched exactly. "CA-ONLY" warns on stderr and falls back to a full backup, and
// `file_word` is the part the archive name must carry.
TEST_F(BackupCommand, TypesAndAnUnknownTypeWarns) {
  struct Case {
    const char* word;
    const char* shown;
    const char* file_word;
    bool warns;
  } cases[] = {
      {"ca-only", "CaOnly", "ca", false},
      {"config-only", "ConfigOnly", "config", false},
      {"full", "Full", "full", false},
      {"CA-ONLY", "Full", "full", true},
  };
  for (const auto& c : cases) {
    // Each case writes into its own directory, not yet made, so that exactly one archive is found
    // per case.
    const fs::path out = dir_ / c.word;
    ::testing::internal::CaptureStderr();
    auto run = run_handler(cmd_backup, {"create", "--type", c.word, "-o", (out / "x").string()});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_NE(run.out.find(std::string("Type:       ") + c.shown + "\n"), std::string::npos) << c.word;
    ASSERT_EQ(archives_in(out).size(), 1u);
    EXPECT_TRUE(archives_in(out)[0].filename().string().starts_with(std::string("grelk_backup_") + c.file_word + "_"));
    if (c.warns) {
      EXPECT_EQ(err, std::string("Warning: unknown backup type \"") + c.word +
                         "\" (expected full, ca-only or config-only); using full\n");
    } else {
      EXPECT_EQ(err, "") << c.word;
    }
  }
}

// The archive goes into the directory part of --output. Where the final
// component is itself a directory, or the directory was made for the
// archive, the operator is told where it went; the path shown escaped.
TEST_F(BackupCommand, OutputDirectoryIsNamedWhereItMaySurprise) {
  const fs::path base = dir_.path();
  // The second name carries an escape sequence, which the note must show escaped.
  for (const char* name : {"usb", "us\x1b[2Jb"}) fs::create_directory(base / name);
  // "here" links to `base`, so naming it writes into `base` itself. The dev/inode comparison then
  // finds the same directory and prints no note.
  fs::create_directory_symlink(base, base / "here");
  const std::string base_text = base.string();
  const struct {
    std::string output;
    fs::path written_into;
    std::string notes;
  } cases[] = {
      {base_text + "/usb", base,
       "Note: " + base_text + "/usb is a directory, but --output names the archive: it was written into " +
           base_text + "\n"},
      {base_text + "/usb/", base,
       "Note: " + base_text + "/usb/ is a directory, but --output names the archive: it was written into " +
           base_text + "\n"},
      {base_text + "/us\x1b[2Jb", base,
       "Note: " + base_text + "/us\\x1b[2Jb is a directory, but --output names the archive: it was written into " +
           base_text + "\n"},
      {base_text + "/new/deeper/x.tar.gz", base / "new" / "deeper",
       "Note: " + base_text + "/new/deeper did not exist and was created for the archive\n"},
      {base_text + "/made/usb/", base / "made",
       "Note: " + base_text + "/made did not exist and was created for the archive\n"},
      // Nothing surprising: an archive name in an existing directory, or a
      // name that is the directory written into.
      {base_text + "/x.tar.gz", base, ""},
      {base_text + "/here", base, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto run = run_handler(cmd_backup, {"create", "-o", c.output});
    ASSERT_TRUE(run.result) << run.error();
    const std::size_t file = run.out.find("\nFile: ");
    ASSERT_NE(file, std::string::npos) << run.out;
    const std::size_t after_file = run.out.find('\n', file + 1) + 1;
    // Seven characters skip "\nFile: ", and the length stops one short of the newline that ends
    // the path.
    const fs::path archive = run.out.substr(file + 7, after_file - file - 8);
    EXPECT_TRUE(fs::is_regular_file(archive)) << archive;
    EXPECT_EQ(archive.parent_path(), c.written_into);
    // After the File line come only the expected notes and the closing blank line.
    EXPECT_EQ(run.out.substr(after_file), c.notes + "\n");
  }
}

// The password prompt fails before the backup directory is made, so a failed prompt leaves no
// directory behind.
TEST_F(BackupCommand, EncryptionNeedsATerminalAndWritesNothingWithoutOne) {
  test::NoTerminal no_terminal;
  auto run = run_handler(cmd_backup, {"create", "--encrypted"});
  EXPECT_EQ(run.error(), "IO error: IO error: not a terminal");
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(BackupCommand, EncryptedCreateAsksTwiceAndAgainAfterAMismatch) {
  test::FakeTerminal terminal;
  // Each \r ends an answer. The mismatched pair "secret"/"secreT" is refused and asked again, and
  // the second pair matches.
  terminal.type("secret\rsecreT\rsecret\rsecret\r");
  auto run = run_handler(cmd_backup, {"create", "-e"});
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_NE(run.out.find("Encrypted:  Yes\n"), std::string::npos);
  const auto files = archives_in(backups());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with(".enc.tar.gz"));
  const std::string drawn = terminal.drawn();
  EXPECT_NE(drawn.find("Backup password"), std::string::npos);
  EXPECT_NE(drawn.find("Confirm password"), std::string::npos);
  EXPECT_NE(drawn.find("Passwords don't match"), std::string::npos);
  // The password is never echoed to the terminal.
  EXPECT_EQ(drawn.find("secret"), std::string::npos);
}

TEST_F(BackupCommand, RestoreReplacesTheStateInMemoryToo) {
  ASSERT_TRUE(state().add_ca(ca_record("before")));
  ASSERT_TRUE(run_handler(cmd_backup, {"create"}).result);
  const fs::path archive = archives_in(backups()).at(0);
  ASSERT_TRUE(state().add_ca(ca_record("after")));

  // Declined: nothing changes.
  {
    test::FakeTerminal terminal;
    // The first "n" answers that the backup is not encrypted, and the second declines the restore.
    terminal.type("nn");
    auto cancelled = run_handler(cmd_backup, {"restore", archive.string()});
    ASSERT_TRUE(cancelled.result) << cancelled.error();
    EXPECT_TRUE(cancelled.out.ends_with("\nWARNING: Restore will overwrite existing CA state!\nRestore cancelled.\n"));
    EXPECT_TRUE(state().get_ca("after"));
  }

  test::FakeTerminal terminal;
  terminal.type("ny");
  auto restored = run_handler(cmd_backup, {"restore", archive.string()});
  ASSERT_TRUE(restored.result) << restored.error();
  EXPECT_EQ(restored.out, "\nRestoring Backup\n" + std::string(40, '=') + "\n\nBackup file: " + archive.string() +
                              "\n\nWARNING: Restore will overwrite existing CA state!\n\nBackup restored successfully!\n"
                              "Restored to: " +
                              state_dir().string() +
                              "\n\nNote: The restored state is loaded.\n\n");
  EXPECT_FALSE(state().get_ca("after"));
  ASSERT_TRUE(state().add_ca(ca_record("next")));
  // Reloading from disk keeps "next", so the change made after the restore was saved over the
  // restored records and not over the ones held before.
  reload();
  EXPECT_TRUE(state().get_ca("before"));
  EXPECT_TRUE(state().get_ca("next"));
  EXPECT_FALSE(state().get_ca("after"));
}

TEST_F(BackupCommand, ARestoreThatFailsSaysWhyAndTheStateFollowsTheDisk) {
  ASSERT_TRUE(state().add_ca(ca_record("before")));
  grelk::testing::write_file(dir_ / "damaged.tar.gz", "not a backup");
  test::FakeTerminal terminal;
  terminal.type("ny");
  auto run = run_handler(cmd_backup, {"restore", (dir_ / "damaged.tar.gz").string()});
  ASSERT_FALSE(run.result);
  // The restore error is wrapped as an invalid-state error under the state error prefix, with the
  // IO cause last.
  EXPECT_TRUE(run.error().starts_with("State error: Invalid state: Restore failed: IO error: ")) << run.error();
  EXPECT_TRUE(state().get_ca("before"));
  // After this failed restore, later changes to the records are not refused.
  EXPECT_FALSE(state().change_refusal());
}

}  // namespace
}  // namespace grelk::shell
