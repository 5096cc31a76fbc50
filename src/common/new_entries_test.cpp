#include "common/new_entries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/safe_files.h"
#include "common/state_entries.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;
using grelk::testing::write_file;

constexpr uid_t kAccount = 4242;
constexpr gid_t kAccountGroup = 4343;

std::string owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// Every way the shell makes an entry below the state directory: a
// directory of its own (certs/, crls/<id>/), a record's fresh directory and
// its files, a file replaced whole, a marker, a log opened or made.
void make_every_kind(const fs::path& state) {
  auto root = StateDirectory::open(state);
  ASSERT_TRUE(root) << root.error().debug();
  auto certs = root->make("certs");
  ASSERT_TRUE(certs) << certs.error().debug();
  auto fresh = FreshDirectory::create(*certs, "001");
  ASSERT_TRUE(fresh) << fresh.error().debug();
  ASSERT_TRUE(fresh->write_file("cert.key", as_bytes("key"), FileMode::Secret));
  ASSERT_TRUE(fresh->finish());
  ASSERT_TRUE(replace_file_at(*root, "crl-1.der", as_bytes("crl"), FileMode::Public));
  ASSERT_TRUE(root->create("intent.pending", O_WRONLY, 0600));
  ASSERT_TRUE(root->open_or_create("audit.log", O_RDWR | O_APPEND, 0644));
  // The operator's link that leads, below the state directory, to what is
  // not there yet: what it names is made there as here.
  ASSERT_EQ(::symlinkat("certs/linked.log", root->fd(), "linked.log"), 0);
  ASSERT_TRUE(root->open_or_create("linked.log", O_RDWR | O_APPEND, 0644));
}

// As root in a state directory another account owns, what is made there is
// that account's, with the directory's group; in root's own directory it
// stays root's.
TEST(NewEntries, RootGivesWhatItMakesToTheStateDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  const char* made[] = {"certs",          "certs/001", "certs/001/cert.key", "crl-1.der",
                        "intent.pending", "audit.log", "certs/linked.log"};
  struct Case {
    uid_t uid;
    gid_t gid;
  };
  for (const Case c : {Case{kAccount, kAccountGroup}, Case{0, 0}}) {
    SCOPED_TRACE(c.uid);
    TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), c.uid, c.gid), 0);
    make_every_kind(dir.path());
    for (const char* name : made) {
      EXPECT_EQ(owner_of(dir / name), std::to_string(c.uid) + ":" + std::to_string(c.gid)) << name;
    }
    // Given, the key file is still readable by its owner alone.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "certs/001/cert.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Only what this process made is given: an entry that was there is opened
// as it is, whoever owns it.
TEST(NewEntries, WhatWasThereKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  TempDir dir;
  write_file(dir / "audit.log", "");
  ASSERT_EQ(::mkdir((dir / "certs").c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), kAccount, kAccountGroup), 0);
  auto root = StateDirectory::open(dir.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->open_or_create("audit.log", O_RDWR | O_APPEND, 0644));
  ASSERT_TRUE(root->make("certs"));
  EXPECT_EQ(owner_of(dir / "audit.log"), "0:0");
  EXPECT_EQ(owner_of(dir / "certs"), "0:0");
}

}  // namespace
}  // namespace grelk::common
