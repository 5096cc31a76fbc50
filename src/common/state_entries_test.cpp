#include "common/state_entries.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Another local user; handing entries to them needs root.
constexpr uid_t kOther = 65534;

void hand_over(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path; }

struct Case {
  const char* what;
  bool needs_root;
  // Puts the entry "e" into the directory `s`, which is the state
  // directory `state` or one below it; `outside` is a directory beside it.
  std::function<void(const fs::path& s, const fs::path& state, const fs::path& outside)> make;
  const char* refusal;  // the reason given, or nullptr when the entry may be used
};

const Case kCases[] = {
    {"nothing there", false, [](const fs::path&, const fs::path&, const fs::path&) {}, nullptr},
    {"a file of ours", false, [](const fs::path& s, const fs::path&, const fs::path&) { testing::write_file(s / "e", "x"); }, nullptr},
    {"a directory of ours", false, [](const fs::path& s, const fs::path&, const fs::path&) { fs::create_directory(s / "e"); },
     nullptr},
    {"our link to our file elsewhere", false,
     [](const fs::path& s, const fs::path&, const fs::path& outside) {
       testing::write_file(outside / "f", "x");
       fs::create_symlink(outside / "f", s / "e");
     },
     nullptr},
    {"our link that leads nowhere yet", false,
     [](const fs::path& s, const fs::path&, const fs::path& outside) { fs::create_symlink(outside / "missing", s / "e"); }, nullptr},
    {"another user's file", true,
     [](const fs::path& s, const fs::path&, const fs::path&) {
       testing::write_file(s / "e", "x");
       hand_over(s / "e");
     },
     "it is owned by uid 65534"},
    {"another user's directory", true,
     [](const fs::path& s, const fs::path&, const fs::path&) {
       fs::create_directory(s / "e");
       hand_over(s / "e");
     },
     "it is owned by uid 65534"},
    // Opening it must not wait for a writer before its owner is known.
    {"another user's FIFO", true,
     [](const fs::path& s, const fs::path&, const fs::path&) {
       ASSERT_EQ(::mkfifo((s / "e").c_str(), 0666), 0);
       hand_over(s / "e");
     },
     "it is owned by uid 65534"},
    // Opening it fails (ENXIO): what is there is still named as theirs.
    {"another user's socket", true,
     [](const fs::path& s, const fs::path&, const fs::path&) {
       const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
       ASSERT_GE(sock, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       const std::string path = (s / "e").string();
       ASSERT_LT(path.size(), sizeof address.sun_path);
       path.copy(address.sun_path, path.size());
       EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       ::close(sock);
       hand_over(s / "e");
     },
     "it is owned by uid 65534"},
    {"another user's link to our file", true,
     [](const fs::path& s, const fs::path&, const fs::path& outside) {
       testing::write_file(outside / "f", "x");
       fs::create_symlink(outside / "f", s / "e");
       hand_over(s / "e");
     },
     "it is a symbolic link owned by uid 65534"},
    {"our link to another user's file", true,
     [](const fs::path& s, const fs::path&, const fs::path& outside) {
       testing::write_file(outside / "f", "x");
       hand_over(outside / "f");
       fs::create_symlink(outside / "f", s / "e");
     },
     "it leads to a file owned by uid 65534"},
    // The account `security harden` handed the directory to.
    {"the state directory's owner's file", true,
     [](const fs::path& s, const fs::path& state, const fs::path&) {
       testing::write_file(s / "e", "x");
       hand_over(s / "e");
       hand_over(state);
     },
     nullptr},
};

TEST(StateEntries, EachEntryIsUsedOnlyWhenItsOwnersAreTrusted) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path s = dir / "s";
    const fs::path outside = dir / "outside";
    fs::create_directories(s);
    fs::create_directories(outside);
    c.make(s, s, outside);

    auto checked = check_state_entry(s, "e");
    auto opened = open_state_entry(s, "e", O_RDONLY);
    if (c.refusal) {
      const std::string expected = "Permission error: Refusing to use " + (s / "e").string() + ": " + c.refusal +
                                   ", not by this user, root or the owner of the state directory";
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), expected);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), expected);
      auto made = make_state_directory(s, "e");
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), expected);
    } else {
      EXPECT_TRUE(checked) << checked.error().message();
      // Where there is nothing to open, the open fails as open(2) does.
      EXPECT_TRUE(opened || opened.error().kind() == Error::Kind::Io) << opened.error().message();
    }
  }
}

// The same rule two levels down (certs/<serial>/<file>), for each way the
// entry is reached: a file opened, examined, a directory made or entered.
TEST(StateEntries, TheRuleHoldsAtEveryDepth) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path state = dir / "s";
    const fs::path s = state / "certs" / "001";
    const fs::path outside = dir / "outside";
    fs::create_directories(s);
    fs::create_directories(outside);
    c.make(s, state, outside);

    auto opened = open_state_path(state, {"certs", "001", "e"}, O_RDONLY);
    auto below = enter_state_path(state, {"certs", "001"});
    ASSERT_TRUE(below) << below.error().message();
    EXPECT_EQ(below->path(), s);
    auto examined = below->examine("e");
    if (c.refusal) {
      const std::string expected = "Permission error: Refusing to use " + (s / "e").string() + ": " + c.refusal +
                                   ", not by this user, root or the owner of the state directory";
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), expected);
      ASSERT_FALSE(examined);
      EXPECT_EQ(examined.error().message(), expected);
      auto made = below->make("e");
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), expected);
    } else {
      EXPECT_TRUE(examined) << examined.error().message();
      EXPECT_TRUE(opened || opened.error().kind() == Error::Kind::Io) << opened.error().message();
    }
  }
}

// A link of ours whose target is another entry below its directory leads
// there only through entries the rule allows: one that someone else put in
// the target's place, on the way or at its end, is refused by its own name.
TEST(StateEntries, OurLinkToAnotherEntryLeadsOnlyThroughTrustedOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing entries to another user needs root";
  struct ChainCase {
    const char* what;
    std::function<void(const fs::path& s, const fs::path& outside)> make;  // besides s/e
    const char* target;                                                   // of our link s/e
    const char* refused;  // the entry named, or nullptr when e opens
    const char* why;
  };
  const ChainCase cases[] = {
      {"their link in the target's place", [](const fs::path& s, const fs::path& outside) {
         fs::create_symlink(outside / "root-only", s / "f");
         hand_over(s / "f");
       },
       "f", "f", "it is a symbolic link"},
      {"their directory on the way", [](const fs::path& s, const fs::path&) {
         fs::create_directory(s / "d");
         testing::write_file(s / "d" / "f", "x");
         hand_over(s / "d");
       },
       "d/f", "d", "it is"},
      {"our links one after another", [](const fs::path& s, const fs::path& outside) {
         fs::create_directory(s / "d");
         fs::create_symlink(outside / "root-only", s / "d" / "f");
       },
       "./d/f", nullptr, nullptr},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path s = dir / "s";
    const fs::path outside = dir / "outside";
    fs::create_directories(s);
    fs::create_directories(outside);
    testing::write_file(outside / "root-only", "root's");
    c.make(s, outside);
    fs::create_symlink(c.target, s / "e");
    auto opened = open_state_entry(s, "e", O_RDONLY);
    if (c.refused) {
      EXPECT_FALSE(opened);
      if (!opened) {
        EXPECT_EQ(opened.error().message(), "Permission error: Refusing to use " + (s / c.refused).string() + ": " +
                                                c.why + " owned by uid 65534, not by this user, root or the owner "
                                                "of the state directory");
      }
    } else {
      EXPECT_TRUE(opened) << opened.error().message();
    }
  }
  // Our links leading to each other in a loop end in the kernel's error.
  TempDir dir;
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a/x", dir / "b");
  auto looped = open_state_entry(dir.path(), "a", O_RDONLY);
  ASSERT_FALSE(looped);
  ASSERT_TRUE(looped.error().cause());
  EXPECT_EQ(looped.error().cause()->code(), ELOOP);
}

// Run by root in a state directory a service account owns: every link,
// root's as well as the account's, is followed only while its target,
// taken by name from the link's directory, stays below the state
// directory, and each entry on the way is reached by the rule again from
// the top; one that leaves is refused, whoever made it.
TEST(StateEntries, WhereAnotherUserOwnsTheDirectoryNoLinkLeadsOutside) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing entries to another user needs root";
  struct LinkCase {
    const char* target;  // of the link certs/001/e
    uid_t owner;         // of the link
    const char* refused;  // the link named as leading outside, or nullptr when e opens
    uid_t refused_owner;
  };
  const LinkCase cases[] = {
      {"{outside}/f", kOther, "certs/001/e", kOther},
      {"../../../outside/f", kOther, "certs/001/e", kOther},
      // Back into the state directory, but past it on the way.
      {"../../../s/x", kOther, "certs/001/e", kOther},
      {"../../..", kOther, "certs/001/e", kOther},
      {"../../x", kOther, nullptr, 0},
      {"../002/../../x", kOther, nullptr, 0},
      {"./../../certs/001/../../x", kOther, nullptr, 0},
      // Inside, to another of their links that leaves.
      {"../../y", kOther, "y", kOther},
      // Root's own, which the account can move as it likes.
      {"{outside}/f", 0, "certs/001/e", 0},
      {"../../../outside/f", 0, "certs/001/e", 0},
      {"../../x", 0, nullptr, 0},
      {"../../y", 0, "y", kOther},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " of uid " + std::to_string(c.owner));
    TempDir dir;
    const fs::path state = dir / "s";
    const fs::path outside = dir / "outside";
    fs::create_directories(state / "certs" / "001");
    fs::create_directories(outside);
    testing::write_file(outside / "f", "root's");
    testing::write_file(state / "x", "inside");
    fs::create_symlink(outside / "f", state / "y");
    hand_over(state / "y");
    std::string target = c.target;
    if (target.starts_with("{outside}")) target = outside.string() + target.substr(9);
    fs::create_symlink(target, state / "certs" / "001" / "e");
    if (c.owner != 0) hand_over(state / "certs" / "001" / "e");
    hand_over(state);

    auto opened = open_state_path(state, {"certs", "001", "e"}, O_RDONLY);
    auto below = enter_state_path(state, {"certs", "001"});
    ASSERT_TRUE(below) << below.error().message();
    auto examined = below->examine("e");
    if (c.refused) {
      const std::string expected = "Permission error: Refusing to use " + (state / c.refused).string() +
                                   ": it is a symbolic link owned by uid " + std::to_string(c.refused_owner) +
                                   " that leads outside the state directory, which uid 65534 owns; run the shell "
                                   "as uid 65534, or give the command a path outside the state directory (for "
                                   "example `backup create -o <dir>`)";
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), expected);
      ASSERT_FALSE(examined);
      EXPECT_EQ(examined.error().message(), expected);
    } else {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(testing::read_file("/proc/self/fd/" + std::to_string(opened->get())), "inside");
      EXPECT_TRUE(examined) << examined.error().message();
    }
  }
}

// A file of root's hard-linked into a state directory the account owns
// (from outside, where root alone may write it) is read, never written:
// nor examined as about to be. The account's own file with two links, and
// any such file where root owns the state directory, are written.
TEST(StateEntries, AFileLinkedInIsNeverWrittenWhereTheAccountOwnsTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing entries to another user needs root";
  struct LinkedCase {
    const char* what;
    bool file_theirs;
    bool directory_theirs;
    bool refused;
  };
  const LinkedCase cases[] = {
      {"root's file, the account's directory", false, true, true},
      {"the account's file, the account's directory", true, true, false},
      {"root's file, root's directory", false, false, false},
  };
  for (const LinkedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path state = dir / "s";
    fs::create_directories(state);
    testing::write_file(dir / "f", "root's");
    fs::create_hard_link(dir / "f", state / "e");
    if (c.file_theirs) hand_over(dir / "f");
    if (c.directory_theirs) hand_over(state);

    auto read = open_state_entry(state, "e", O_RDONLY);
    EXPECT_TRUE(read) << read.error().message();
    auto appended = open_state_entry(state, "e", O_WRONLY | O_APPEND);
    auto truncated = open_state_entry(state, "e", O_RDONLY | O_TRUNC);
    auto checked = check_state_entry(state, "e", EntryUse::Write);
    if (c.refused) {
      const std::string expected = "Permission error: Refusing to use " + (state / "e").string() +
                                   ": it has 2 links and is owned by uid 0, not by the owner of the state "
                                   "directory: a file linked in from elsewhere";
      for (const auto* refusal : {&appended, &truncated}) {
        ASSERT_FALSE(*refusal);
        EXPECT_EQ(refusal->error().message(), expected);
      }
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), expected);
      ASSERT_TRUE(read && read.value().valid());
      EXPECT_EQ(testing::read_file(dir / "f"), "root's");
    } else {
      EXPECT_TRUE(appended) << appended.error().message();
      EXPECT_TRUE(checked) << checked.error().message();
    }
  }
}

TEST(StateEntries, AnEntryIsCreatedOnlyWhereNothingStood) {
  TempDir dir;
  testing::UmaskGuard guard(0);
  auto created = open_state_entry(dir.path(), "log", O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(fs::status(dir / "log").permissions(), fs::perms(0644));

  ASSERT_TRUE(make_state_directory(dir.path(), "certs"));
  EXPECT_EQ(fs::status(dir / "certs").permissions(), fs::perms(0755));
  ASSERT_TRUE(make_state_directory(dir.path(), "certs"));

  // O_NOFOLLOW asked for: even our own link is not opened, and is named.
  fs::create_symlink(dir / "log", dir / "lock");
  auto linked = open_state_entry(dir.path(), "lock", O_RDWR | O_NOFOLLOW);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Permission error: Refusing to use " + (dir / "lock").string() +
                                          ": it is a symbolic link, and none is followed at this name");
}

// The entry functions of the state directory take one entry: a CA id that
// climbs out, or an absolute one, reaches nothing outside it.
TEST(StateEntries, AnEntryIsOneNameReachingNothingOutside) {
  TempDir dir;
  const fs::path state = dir / "state";
  const fs::path outside = dir / "outside";
  fs::create_directories(state);
  fs::create_directories(outside);
  for (const std::string& name : {std::string("../outside"), outside.string(), std::string("..")}) {
    auto checked = check_state_entry(state, name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().kind(), ErrorKind::Permission);
    EXPECT_NE(checked.error().message().find(" is not one plain directory name"), std::string::npos);
    EXPECT_FALSE(open_state_entry(state, name, O_RDONLY | O_DIRECTORY)) << name;
    EXPECT_FALSE(make_state_directory(state, name + "/made")) << name;
  }
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_FALSE(fs::exists(dir / "made"));
}

}  // namespace
}  // namespace grelk::common
