#include "common/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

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

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// The tree changes hands entry by entry, never a link nor what it leads
// to (the operator's link stays theirs); an entry the owner rule refuses
// (here uid 12345's) keeps its owner, and so does everything below it, and
// each such entry is named. A file of more than one link keeps its owner
// and is named, linked in from outside or not; state.json and
// state.json.bak linked to each other change hands.
TEST(SetOwnership, HandsOverWhatTheOwnerRuleTrustsAndNamesWhatItLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  TempDir dir;
  const fs::path state = dir / "state";
  fs::create_directories(state / "certs" / "001");
  fs::create_directories(state / "theirs");
  write_file(state / "certs" / "001" / "cert.key", "key");
  write_file(dir / "outside", "not ours to hand over");
  fs::create_symlink(dir / "outside", state / "linked");
  fs::create_hard_link(dir / "outside", state / "certs" / "hard");
  write_file(state / "state.json", "{}");
  fs::create_hard_link(state / "state.json", state / "state.json.bak");
  write_file(state / "certs" / "001" / "cert.crt", "certificate");
  fs::create_hard_link(state / "certs" / "001" / "cert.crt", state / "certs" / "copy");
  write_file(state / "theirs" / "below", "x");
  fs::create_symlink(dir / "outside", state / "their-link");
  ASSERT_EQ(::chown((state / "theirs").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::lchown((state / "their-link").c_str(), 12345, 12345), 0);

  auto root = StateDirectory::open(state);
  ASSERT_TRUE(root) << root.error().message();
  auto left = set_ownership(state, {"65534", "65534"}, InsideLinks::count(*root, kMaxOwnershipDepth));
  ASSERT_TRUE(left) << left.error().message();
  for (const char* handed : {"", "certs", "certs/001", "certs/001/cert.key", "state.json"}) {
    EXPECT_EQ(owner_of(state / handed), 65534u) << handed;
  }
  EXPECT_EQ(owner_of(state / "linked"), 0u);
  EXPECT_EQ(owner_of(dir / "outside"), 0u);
  EXPECT_EQ(owner_of(state / "certs" / "copy"), 0u);
  const std::string left_as_they_are = ": its owner and mode are left as they are";
  const std::string both_inside = " has 2 links (2 met inside the state directory)" + left_as_they_are;
  EXPECT_EQ(std::set<std::string>(left->linked_in.begin(), left->linked_in.end()),
            (std::set<std::string>{(state / "certs" / "hard").string() +
                                       " is linked in from outside the state directory (2 links, 1 inside it)" +
                                       left_as_they_are,
                                   (state / "certs" / "copy").string() + both_inside,
                                   (state / "certs" / "001" / "cert.crt").string() + both_inside}));
  EXPECT_EQ(owner_of(state / "theirs"), 12345u);
  EXPECT_EQ(owner_of(state / "theirs" / "below"), 0u);
  EXPECT_EQ(owner_of(state / "their-link"), 12345u);
  std::set<std::string> named;
  for (const Error& refusal : left->refused) named.insert(refusal.message());
  const std::string why = " owned by uid 12345, not by this user, root or the owner of the state directory";
  EXPECT_EQ(named, (std::set<std::string>{
                       "Permission error: Refusing to use " + (state / "theirs").string() + ": it is" + why,
                       "Permission error: Refusing to use " + (state / "their-link").string() +
                           ": it is a symbolic link" + why}));
  EXPECT_TRUE(left->failed.empty());
}

TEST(SetOwnership, AnUnknownAccountChangesNothing) {
  TempDir dir;
  fs::create_directories(dir / "a");
  write_file(dir / "a" / "b.txt", "x");
  const std::string gid = std::to_string(::getgid());
  auto r = set_ownership(dir.path(), {"no-such-user-grelk", gid}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission error: Failed to set ownership on " + dir.path().string() +
                                     ": unknown user no-such-user-grelk");
  r = set_ownership(dir.path(), {std::to_string(::getuid()), "no-such-group-grelk"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission error: Failed to set ownership on " + dir.path().string() +
                                     ": unknown group no-such-group-grelk");
}

}  // namespace
}  // namespace grelk::common
