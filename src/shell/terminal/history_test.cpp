#include "shell/terminal/history.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::shell {
namespace {

using grelk::testing::read_file;
using grelk::testing::TempDir;
using grelk::testing::write_file;

TEST(History, AddingRulesDropEmptyIndentedRepeatedAndSecretLines) {
  History history;
  EXPECT_TRUE(history.add("status"));
  EXPECT_FALSE(history.add("status"));
  EXPECT_FALSE(history.add(" status"));
  EXPECT_FALSE(history.add("\xC2\xA0status"));
  EXPECT_FALSE(history.add(""));
  EXPECT_TRUE(history.add("ca list"));
  EXPECT_TRUE(history.add("status"));  // only consecutive repeats are dropped
  EXPECT_EQ(history.entries(), (std::deque<std::string>{"status", "ca list", "status"}));
}

TEST(History, KeepsTheLastHundredEntries) {
  History history;
  for (int i = 0; i < 105; ++i) history.add("line " + std::to_string(i));
  ASSERT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "line 5");
  EXPECT_EQ(history.entries().back(), "line 104");
}

TEST(History, LinesCarryingSecretsAreRecognised) {
  for (const char* line : {"cert export 001 --pfx --password hunter2", "cert export 001 --password=x",
                           "db sync postgres://grelk:secret@127.0.0.1/grelk",
                           "db status 'postgresql://u:p@host:5432/db?sslmode=disable'",
                           "cert export 001 --password 'unclosed",
                           "db sync postgresql://127.0.0.1/grelk?sslmode=disable&password=secret",
                           "db status postgres://h/db?password=x#frag"}) {
    EXPECT_TRUE(carries_secret(line)) << line;
  }
  for (const char* line : {"cert export 001 --pfx --password", "db sync postgres://grelk@127.0.0.1/grelk",
                           "db status postgres://127.0.0.1/a:b@c", "db sync postgres://h/db?user=password=x",
                           "db sync postgres://h/db#password=x", "status"}) {
    EXPECT_FALSE(carries_secret(line)) << line;
  }
}

TEST(HistoryFile, EscapesBackslashesAndLineFeedsAndReadsThemBack) {
  TempDir dir;
  History history;
  history.add("ca show a\\b");
  history.add("two\nlines");
  EXPECT_EQ(history.serialize(), "#V2\nca show a\\\\b\ntwo\\nlines\n");
  ASSERT_TRUE(history.save(dir / "h"));
  EXPECT_EQ(read_file(dir / "h"), "#V2\nca show a\\\\b\ntwo\\nlines\n");

  History loaded;
  ASSERT_TRUE(loaded.load(dir / "h"));
  EXPECT_EQ(loaded.entries(), history.entries());
}

TEST(HistoryFile, ReadsBothFormats) {
  TempDir dir;
  // Other backslash sequences keep their line unchanged; empty lines are skipped.
  write_file(dir / "v2", "#V2\na\\\\b\n\nc\\td\n e\nx\\ny\n");
  History v2;
  ASSERT_TRUE(v2.load(dir / "v2"));
  EXPECT_EQ(v2.entries(), (std::deque<std::string>{"a\\b", "c\\td", "x\ny"}));

  // Without the header the first line is an entry and nothing is unescaped.
  write_file(dir / "plain", "status\nca\\nlist\n");
  History plain;
  ASSERT_TRUE(plain.load(dir / "plain"));
  EXPECT_EQ(plain.entries(), (std::deque<std::string>{"status", "ca\\nlist"}));
}

TEST(HistoryFile, StopsAtTextThatIsNotUtf8KeepingWhatCameBefore) {
  TempDir dir;
  write_file(dir / "h", "#V2\nfirst\nbad \xFF\nlast\n");
  History history;
  EXPECT_FALSE(history.load(dir / "h"));
  EXPECT_EQ(history.entries(), (std::deque<std::string>{"first"}));
  EXPECT_FALSE(History().load(dir / "missing"));
}

TEST(HistoryFile, IsWrittenOwnerOnlyEvenWhenItWasWider) {
  TempDir dir;
  write_file(dir / "h", "old\n");
  ASSERT_EQ(::chmod((dir / "h").c_str(), 0644), 0);
  History history;
  history.add("status");
  ASSERT_TRUE(history.save(dir / "h"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "h").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "h"), "#V2\nstatus\n");

  ASSERT_TRUE(history.save(dir / "new"));
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(HistoryPath, FollowsHomeThenTheAccount) {
  const char* saved = std::getenv("HOME");
  std::string previous = saved ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(history_path(), std::filesystem::path("/some/home/.grelk_history"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(history_path().filename(), ".grelk_history");
  EXPECT_NE(history_path().parent_path(), std::filesystem::path("/some/home"));
  if (saved) ::setenv("HOME", previous.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace grelk::shell
