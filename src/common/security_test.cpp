#include "common/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/test_support.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;
using grelk::testing::UmaskGuard;
using grelk::testing::read_file;
using grelk::testing::write_file;

unsigned permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets PATH for one test and puts it back afterwards.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(WriteSensitiveFile, NewFileIsOwnerOnlyUnderEitherUmask) {
  TempDir dir;
  for (mode_t mask : {022, 077, 0}) {
    UmaskGuard guard(mask);
    fs::path path = dir / ("key-" + std::to_string(mask) + ".pem");
    test::LogCapture logs;
    ASSERT_TRUE(write_sensitive_file(path, as_bytes("secret")));
    EXPECT_EQ(read_file(path), "secret");
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_TRUE(logs.has(log::Level::Debug, "Wrote sensitive file " + path.string() + " with mode 0600"));
    EXPECT_EQ(logs.lines.at(0).origin, "grelk_common::security");
  }
}

TEST(WriteSensitiveFile, ExistingWideFileIsNarrowedAndReplaced) {
  TempDir dir;
  fs::path path = dir / "ca.key";
  write_file(path, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_sensitive_file(path, as_bytes("new")));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(permissions(path), 0600u);

  ASSERT_TRUE(write_sensitive_file(path, {}));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(permissions(path), 0600u);
}

TEST(WriteSensitiveFile, SymbolicLinkAtThePathIsNotFollowed) {
  TempDir dir;
  fs::path target = dir / "elsewhere.txt";
  write_file(target, "untouched");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::path link = dir / "cert.key";
  fs::create_symlink(target, link);
  // Also a dangling link: it must not create the file it points to.
  fs::path dangling = dir / "other.key";
  fs::create_symlink(dir / "created-through-link", dangling);

  for (const fs::path& path : {link, dangling}) {
    auto r = write_sensitive_file(path, as_bytes("secret"));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), Error::Kind::Permission);
    EXPECT_EQ(r.error().text().rfind("Failed to create sensitive file " + path.string() + ": ", 0), 0u)
        << r.error().message();
    EXPECT_TRUE(fs::is_symlink(path));
  }
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_EQ(permissions(target), 0644u);
  EXPECT_FALSE(fs::exists(dir / "created-through-link"));
}

TEST(WriteSensitiveFile, MissingDirectoryFailsWithTheSystemMessage) {
  TempDir dir;
  fs::path path = dir / "no-such-dir" / "ca.key";
  auto r = write_sensitive_file(path, as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission error: Failed to create sensitive file " + path.string() +
                                     ": No such file or directory (os error 2)");
}

// A stand-in chown that records its arguments, one a line, and exits with
// the status named in its directory.
fs::path fake_chown(const TempDir& dir, int status) {
  fs::path script = dir / "chown";
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (dir / "args").string() +
                         "\"\nexit " + std::to_string(status) + "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(SetOwnership, RunsChownWithAnArgumentList) {
  TempDir bin;
  fake_chown(bin, 0);
  PathGuard path_guard(bin.path().string());
  test::LogCapture logs;
  // Shell metacharacters stay one argument each: nothing is interpreted.
  ASSERT_TRUE(set_ownership("/srv/grelk state; rm -rf x", {"grelk", "grelk$(id)"}));
  EXPECT_EQ(read_file(bin / "args"), "-R\n--\ngrelk:grelk$(id)\n/srv/grelk state; rm -rf x\n");
  EXPECT_TRUE(logs.has(log::Level::Debug, "Set ownership of /srv/grelk state; rm -rf x to grelk:grelk$(id)"));
}

TEST(SetOwnership, FailuresCarryTheirMessages) {
  TempDir bin;
  fake_chown(bin, 1);
  {
    PathGuard path_guard(bin.path().string());
    auto r = set_ownership("/srv/grelk", {"nobody-here", "staff"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Permission error: Failed to set ownership on /srv/grelk");
  }
  // Operands that look like options never reach chown.
  for (auto [path, owner] : std::vector<std::pair<std::string, FileOwner>>{
           {"/srv/grelk", {"-R", "staff"}}, {"/srv/grelk", {"grelk", "--reference=/etc"}}, {"-rf", {"a", "b"}}}) {
    fs::remove(bin / "args");
    PathGuard path_guard(bin.path().string());
    auto r = set_ownership(path, owner);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "Permission error: Failed to set ownership on " + path);
    EXPECT_FALSE(fs::exists(bin / "args")) << "chown ran for " << path;
  }
  {
    TempDir empty;
    PathGuard path_guard(empty.path().string());
    auto r = set_ownership("/srv/grelk", {"grelk", "grelk"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Permission error: chown failed: No such file or directory (os error 2)");
  }
}

TEST(SetOwnership, RealChownHandsOverATree) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "b.txt", "x");
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  ASSERT_TRUE(set_ownership(dir.path(), {uid, gid}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());

  auto r = set_ownership(dir.path(), {"no-such-user-grelk", gid});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission error: Failed to set ownership on " + dir.path().string());
}

}  // namespace
}  // namespace grelk::common
