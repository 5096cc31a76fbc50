#include "common/safe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;
using grelk::testing::UmaskGuard;
using grelk::testing::read_file;
using grelk::testing::write_file;

// A fresh directory made in `parent`, which stands for the state directory.
Result<FreshDirectory, Error> fresh_in(const fs::path& parent, std::string name,
                                       const FreshDirectory::NextName& next_name = {}) {
  const StateDirectory dir = GRELK_TRY(StateDirectory::open(parent));
  return FreshDirectory::create(dir, std::move(name), next_name);
}

constexpr uid_t kNobody = 65534;

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

unsigned mode_of(const fs::path& path) { return lstat_of(path).st_mode & 07777; }

bool exists_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(FreshDirectory, OwnerOnlyWhileWrittenThenFinalModeLessTheUmask) {
  struct Case {
    mode_t umask;
    unsigned directory, public_file;
  };
  for (Case c : {Case{0, 0755, 0644}, Case{022, 0755, 0644}, Case{077, 0700, 0600}}) {
    SCOPED_TRACE(c.umask);
    UmaskGuard guard(c.umask);
    EXPECT_EQ(current_umask(), c.umask);
    TempDir dir;
    auto fresh = fresh_in(dir.path(), "007");
    ASSERT_TRUE(fresh) << fresh.error().debug();
    EXPECT_EQ(fresh->path(), dir / "007");
    EXPECT_EQ(mode_of(dir / "007"), 0700u);
    ASSERT_TRUE(fresh->write_file("cert.crt", as_bytes("certificate"), FileMode::Public));
    ASSERT_TRUE(fresh->write_file("cert.key", as_bytes("key"), FileMode::Secret));
    EXPECT_EQ(mode_of(dir / "007"), 0700u);
    ASSERT_TRUE(fresh->finish());
    EXPECT_EQ(mode_of(dir / "007"), c.directory);
    EXPECT_EQ(mode_of(dir / "007" / "cert.crt"), c.public_file);
    EXPECT_EQ(mode_of(dir / "007" / "cert.key"), 0600u);
    EXPECT_EQ(read_file(dir / "007" / "cert.key"), "key");
  }
}

// Dropping it does no work: what becomes of the files is for the recovery
// that knows whether their record was saved.
TEST(FreshDirectory, DroppedLeavesItsFilesAndKnowsItsIdentity) {
  TempDir dir;
  DirectoryIdentity made;
  {
    auto fresh = fresh_in(dir.path(), "001");
    ASSERT_TRUE(fresh);
    made = fresh->identity();
    ASSERT_TRUE(fresh->write_file("cert.key", as_bytes("key"), FileMode::Secret));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "001").c_str(), &st), 0);
  EXPECT_EQ(made, (DirectoryIdentity{st.st_dev, st.st_ino}));
  EXPECT_EQ(read_file(dir / "001" / "cert.key"), "key");
}

TEST(FreshDirectory, TakenNameMovesOnOnlyWhenAsked) {
  TempDir dir;
  fs::path outside = dir / "outside";
  fs::create_directory(outside);
  // What another user could plant: a directory, a link to one elsewhere, a file.
  fs::create_directory(dir / "001");
  fs::create_directory_symlink(outside, dir / "002");
  write_file(dir / "003", "");

  auto refused = fresh_in(dir.path(), "001");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().cause());
  EXPECT_EQ(refused.error().cause()->code(), EEXIST);

  std::vector<std::string> asked;
  auto fresh = fresh_in(dir.path(), "001", [&](const std::string& taken) -> std::optional<std::string> {
    asked.push_back(taken);
    return "00" + std::to_string(std::stoi(taken) + 1);
  });
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_EQ(fresh->name(), "004");
  EXPECT_EQ(asked, (std::vector<std::string>{"001", "002", "003"}));
  ASSERT_TRUE(fresh->write_file("cert.key", as_bytes("key"), FileMode::Secret));
  EXPECT_TRUE(fs::is_empty(outside));

  auto given_up = fresh_in(dir.path(), "001", [](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(given_up);
}

TEST(FreshDirectory, FileNamesArePlainAndNeverReused) {
  TempDir dir;
  auto fresh = fresh_in(dir.path(), "a");
  ASSERT_TRUE(fresh);
  for (std::string_view bad : {"", ".", "..", "../x", "sub/x"}) {
    EXPECT_FALSE(fresh->write_file(bad, as_bytes("x"), FileMode::Public)) << bad;
  }
  ASSERT_TRUE(fresh->write_file("x", as_bytes("first"), FileMode::Public));
  EXPECT_FALSE(fresh->write_file("x", as_bytes("second"), FileMode::Public));
  EXPECT_EQ(read_file(dir / "a" / "x"), "first");
  EXPECT_FALSE(fresh_in(dir.path(), "../escape"));
}

TEST(FreshDirectory, FullDiskLeavesWhatTheRecoveryRemoves) {
  TempDir dir;
  auto failure = testing::in_small_tmpfs(dir.path(), "16k", [&]() -> std::string {
    DirectoryIdentity made;
    {
      auto fresh = fresh_in(dir.path(), "001");
      if (!fresh) return "create: " + fresh.error().debug();
      made = fresh->identity();
      if (!fresh->write_file("cert.crt", as_bytes("small"), FileMode::Public)) return "small file refused";
      auto big = fresh->write_file("chain.crt", Bytes(64 * 1024, 'x'), FileMode::Public);
      if (big) return "64 KiB written into a 16 KiB file system";
      if (!big.error().cause() || big.error().cause()->code() != ENOSPC) return "not ENOSPC: " + big.error().debug();
    }
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto removed = remove_made_directory(fd.get(), "001", made);
    if (!removed || *removed != MadeDirectory::Removed) return "the recovery did not remove it";
    if (exists_entry(dir / "001")) return "a failed directory stayed behind";
    return "";
  });
  if (!failure) GTEST_SKIP() << "no mount namespaces here";
  EXPECT_EQ(*failure, "");
}

TEST(ReplaceFile, ReplacesARegularFileWithOurOwnerAndMode) {
  TempDir dir;
  fs::path target = dir / "export.p12";
  write_file(target, "someone else's longer content");
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_TRUE(replace_file(target, as_bytes("ours"), FileMode::Secret));
  EXPECT_EQ(read_file(target), "ours");
  struct stat st = lstat_of(target);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing else is left in the directory: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  UmaskGuard guard(0);
  fs::path fresh = dir / "ca.crt";
  ASSERT_TRUE(replace_file(fresh, as_bytes("public"), FileMode::Public));
  EXPECT_EQ(mode_of(fresh), 0644u);
}

TEST(ReplaceFile, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  fs::path victim = dir / "victim";
  write_file(victim, "untouched");
  fs::create_symlink(victim, dir / "link.pem");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  for (const char* name : {"link.pem", "fifo", "sub"}) {
    auto written = replace_file(dir / name, as_bytes("x"), FileMode::Public);
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().kind(), Error::Kind::Permission) << name;
  }
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir / "link.pem"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
  EXPECT_FALSE(replace_file(dir / "missing-dir" / "x", as_bytes("x"), FileMode::Public));
}

TEST(ReplaceFile, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  auto failure = testing::in_small_tmpfs(dir.path(), "16k", [&]() -> std::string {
    fs::path target = dir / "out.pem";
    write_file(target, "old");
    if (replace_file(target, Bytes(64 * 1024, 'x'), FileMode::Public)) return "64 KiB written into 16 KiB";
    if (read_file(target) != "old") return "old file damaged";
    if (std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) != 1) return "temporary left";
    return "";
  });
  if (!failure) GTEST_SKIP() << "no mount namespaces here";
  EXPECT_EQ(*failure, "");
}

TEST(CreateNewFile, NeverReplacesAnExistingEntry) {
  TempDir dir;
  fs::path key = dir / "admin.key";
  ASSERT_TRUE(create_new_file(key, as_bytes("first"), FileMode::Secret));
  EXPECT_EQ(mode_of(key), 0600u);
  auto again = create_new_file(key, as_bytes("second"), FileMode::Secret);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Permission error: Refusing to replace existing private key file: " + key.string());
  EXPECT_EQ(read_file(key), "first");

  fs::create_symlink(dir / "nowhere", dir / "dangling.key");
  EXPECT_FALSE(create_new_file(dir / "dangling.key", as_bytes("x"), FileMode::Secret));
  EXPECT_FALSE(exists_entry(dir / "nowhere"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

std::size_t entry_count(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The kept names of "f.old" run "f.old", "f.old.2", "f.old.3"...: the next
// is one above the highest present, whatever stands there and whatever
// gaps lie below, and nothing present is replaced.
TEST(KeepUnderNextName, TakesTheNameAboveTheHighestAndReplacesNone) {
  // "<dir>" makes a directory, "<link>" a symbolic link to the file kept,
  // anything else a file holding that text.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> present;
    std::string kept;
  };
  const Case cases[] = {
      {"nothing kept yet", {}, "f.old"},
      {"the first taken", {{"f.old", "older"}}, "f.old.2"},
      {"the third", {{"f.old", "older"}, {"f.old.2", "old"}}, "f.old.3"},
      {"a gap stays below", {{"f.old", "older"}, {"f.old.3", "old"}}, "f.old.4"},
      {"the first removed", {{"f.old.2", "old"}}, "f.old.3"},
      {"a directory holds its number", {{"f.old", "<dir>"}, {"f.old.2", "<dir>"}}, "f.old.3"},
      {"a link to the file is not the file", {{"f.old", "<link>"}}, "f.old.2"},
      {"names of no kept number",
       {{"f.old.1", ""}, {"f.old.0", ""}, {"f.old.02", ""}, {"f.old.", ""}, {"f.old.2x", ""}, {"f.older", ""},
        {"f.old.-3", ""}},
       "f.old"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "f", "first");
    for (const auto& [name, content] : c.present) {
      if (content == "<dir>") {
        fs::create_directory(dir / name);
      } else if (content == "<link>") {
        fs::create_symlink(dir / "f", dir / name);
      } else {
        write_file(dir / name, content);
      }
    }
    auto kept = keep_under_next_name(dir / "f", "f.old");
    ASSERT_TRUE(kept) << c.what << ": " << kept.error().message();
    EXPECT_EQ(*kept, c.kept) << c.what;
    EXPECT_EQ(read_file(dir / c.kept), "first") << c.what;
    EXPECT_EQ(read_file(dir / "f"), "first") << c.what;
    for (const auto& [name, content] : c.present) {
      if (content == "<dir>" || content == "<link>") continue;
      EXPECT_EQ(read_file(dir / name), content) << c.what << " " << name;
    }
    EXPECT_EQ(entry_count(dir.path()), c.present.size() + 2) << c.what;
  }
}

// A run stopped after keeping the file, or by an earlier version of the
// keeping that linked the file under a temporary name first and renamed
// that over the kept name (a rename between two links of one file does
// nothing and reports success), leaves the file under a kept name and
// maybe a hidden second link. The next run removes the hidden link under
// the directory's lock, without a byte written through it, and finds the
// file kept already: no further name, and the kept bytes outlive the
// replacement.
TEST(KeepUnderNextName, ARerunFindsTheFileKeptAlreadyAndLeavesNoSecondLink) {
  TempDir dir;
  const fs::path pfx = dir / "ops-admin.pfx";
  write_file(pfx, "first");
  write_file(dir / "ops-admin.pfx.old", "older");
  ASSERT_EQ(::link(pfx.c_str(), (dir / "ops-admin.pfx.old.2").c_str()), 0);
  ASSERT_EQ(::link(pfx.c_str(), (dir / ".ops-admin.pfx.0123456789abcdef.tmp").c_str()), 0);

  auto locked = lock_for_replacement(dir.path(), [](std::string_view target) { return target == "ops-admin.pfx"; });
  ASSERT_TRUE(locked) << locked.error().message();
  auto kept = keep_under_next_name(pfx, "ops-admin.pfx.old");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, "ops-admin.pfx.old.2");
  EXPECT_EQ(entry_count(dir.path()), 3u);
  EXPECT_EQ(lstat_of(pfx).st_nlink, 2u);
  EXPECT_EQ(read_file(pfx), "first");

  ASSERT_TRUE(replace_file(pfx, as_bytes(std::string_view("second")), FileMode::Secret));
  auto next = keep_under_next_name(pfx, "ops-admin.pfx.old");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "ops-admin.pfx.old.3");
  EXPECT_EQ(read_file(dir / "ops-admin.pfx.old"), "older");
  EXPECT_EQ(read_file(dir / "ops-admin.pfx.old.2"), "first");
  EXPECT_EQ(read_file(dir / "ops-admin.pfx.old.3"), "second");
}

TEST(KeepUnderNextName, RefusesWhatItCannotKeepOrNumber) {
  TempDir dir;
  const fs::path pfx = dir / "ops-admin.pfx";
  write_file(pfx, "first");
  // Only a regular file gets a kept name, and only beside itself.
  fs::create_symlink(pfx, dir / "link.pfx");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& [path, base] : {std::pair{dir / "link.pfx", "link.pfx.old"}, std::pair{dir / "fifo", "fifo.old"},
                                   std::pair{dir / "missing", "missing.old"}, std::pair{pfx, "../elsewhere"}}) {
    EXPECT_FALSE(keep_under_next_name(path, base)) << path << " " << base;
  }
  EXPECT_EQ(entry_count(dir.path()), 3u);

  // A number at the end of the range, or past it, leaves none above.
  for (const char* highest : {"ops-admin.pfx.old.18446744073709551615", "ops-admin.pfx.old.99999999999999999999"}) {
    write_file(dir / highest, "last");
    auto kept = keep_under_next_name(pfx, "ops-admin.pfx.old");
    ASSERT_FALSE(kept) << highest;
    EXPECT_EQ(kept.error().message(), "Permission error: No kept name is left above " + std::string(highest));
    EXPECT_EQ(entry_count(dir.path()), 4u);
    fs::remove(dir / highest);
  }
}

TEST(MakeDirectories, NeverGroupOrOtherWritable) {
  UmaskGuard guard(0);
  TempDir dir;
  ASSERT_TRUE(make_directories(dir / "a/b/c"));
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / sub), 0755u) << sub;
  EXPECT_TRUE(make_directories(dir / "a/b/c"));
  write_file(dir / "file", "");
  EXPECT_FALSE(make_directories(dir / "file"));
  EXPECT_FALSE(make_directories(dir / "file/x"));
}

TEST(ReadInputFile, BoundedBeforeAndWhileReading) {
  TempDir dir;
  fs::path big = dir / "big.crl";
  // Sparse: one byte over the bound costs no disk.
  write_file(big, "");
  fs::resize_file(big, kMaxInputFileSize + 1);
  auto refused = read_input_file(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "File is too large: " + big.string() + " (more than 67108864 bytes)");

  write_file(dir / "small", "12345");
  EXPECT_TRUE(read_whole_file(dir / "small", 5));
  EXPECT_FALSE(read_whole_file(dir / "small", 4));
  // A device has no size to check up front; the read is bounded all the same.
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  auto endless = read_whole_fd(zero.get(), 100000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "File is too large (more than 100000 bytes)");
}

TEST(ReplacementLeftovers, OnlyTheTemporaryFilesOfTheReplacement) {
  struct Case {
    const char* entry;
    std::optional<std::string_view> target;
    bool leftover;
  };
  const Case cases[] = {
      {".crl-3.der.0123456789abcdef.tmp", std::nullopt, true},
      {".crl-3.der.0123456789abcdef.tmp", "crl-3.der", true},
      {".crl-3.der.0123456789abcdef.tmp", "crl-4.der", false},
      {".a.0000000000000000.tmp", "a", true},
      {"..0123456789abcdef.tmp", std::nullopt, false},        // no name
      {"...0123456789abcdef.tmp", std::nullopt, false},       // the name ".."
      {".a.0123456789ABCDEF.tmp", std::nullopt, false},       // not as written
      {".a.0123456789abcde.tmp", std::nullopt, false},        // 15 digits
      {".a.0123456789abcdefa.tmp", "a", false},               // 17 digits
      {"a.0123456789abcdef.tmp", std::nullopt, false},        // not hidden
      {".a.0123456789abcdef.tmp.x", std::nullopt, false},
      {".root.cer.Xa8Kq2", "root.cer", false},                // mkstemp's
      {".a-0123456789abcdef.tmp", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_replacement_leftover(c.entry, c.target), c.leftover) << c.entry;
}

// What a replacement killed before its rename leaves goes; the target, other
// files, files of that form that another user owns and a link of that form
// stay.
TEST(ReplacementLeftovers, RemovesOnlyThisUsersFilesOfThePattern) {
  TempDir dir;
  ASSERT_TRUE(replace_file(dir / "root.cer", as_bytes(std::string_view("kept")), FileMode::Public));
  for (const char* name : {".root.cer.0123456789abcdef.tmp", ".other.0123456789abcdef.tmp", ".root.cer.Xa8Kq2",
                           ".theirs.0123456789abcdef.tmp"}) {
    write_file(dir / name, "half");
  }
  fs::create_symlink(dir / "root.cer", dir / ".link.0123456789abcdef.tmp");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / ".theirs.0123456789abcdef.tmp").c_str(), kNobody, kNobody), 0);
  }
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  auto only_root = remove_replacement_leftovers(fd.get(), "root.cer");
  ASSERT_TRUE(only_root);
  EXPECT_EQ(*only_root, 1u);
  EXPECT_FALSE(exists_entry(dir / ".root.cer.0123456789abcdef.tmp"));
  EXPECT_TRUE(exists_entry(dir / ".other.0123456789abcdef.tmp"));

  auto all = remove_replacement_leftovers(fd.get());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, root ? 1u : 2u);
  EXPECT_FALSE(exists_entry(dir / ".other.0123456789abcdef.tmp"));
  EXPECT_EQ(exists_entry(dir / ".theirs.0123456789abcdef.tmp"), root);
  EXPECT_TRUE(exists_entry(dir / ".link.0123456789abcdef.tmp"));
  EXPECT_TRUE(exists_entry(dir / ".root.cer.Xa8Kq2"));
  EXPECT_EQ(read_file(dir / "root.cer"), "kept");
}

// A writer into a directory of the operator's takes its lock, then removes
// the leftovers beside the names its rule accepts (a backup's changes with
// each run); another writer waits for the lock instead of losing its file.
TEST(ReplacementLeftovers, LockForReplacementRemovesTheRulesLeftoversUnderALock) {
  TempDir dir;
  for (const char* name : {".grelk_backup_full_20260101_000000.tar.gz.0123456789abcdef.tmp",
                           ".grelk_backup_ca_20260101_000000.enc.tar.gz.fedcba9876543210.tmp",
                           ".notes.txt.0123456789abcdef.tmp", ".grelk_backup_full.tar.gz.Xa8Kq2"}) {
    write_file(dir / name, "half");
  }
  fs::create_directory(dir / ".grelk_backup_x.tar.gz.0123456789abcdef.tmp");
  const auto backups = [](std::string_view name) {
    return name.starts_with("grelk_backup_") && name.ends_with(".tar.gz");
  };
  auto lock = lock_for_replacement(dir.path(), backups);
  ASSERT_TRUE(lock) << lock.error().debug();
  EXPECT_FALSE(exists_entry(dir / ".grelk_backup_full_20260101_000000.tar.gz.0123456789abcdef.tmp"));
  EXPECT_FALSE(exists_entry(dir / ".grelk_backup_ca_20260101_000000.enc.tar.gz.fedcba9876543210.tmp"));
  EXPECT_TRUE(exists_entry(dir / ".notes.txt.0123456789abcdef.tmp"));
  EXPECT_TRUE(exists_entry(dir / ".grelk_backup_full.tar.gz.Xa8Kq2"));
  EXPECT_TRUE(exists_entry(dir / ".grelk_backup_x.tar.gz.0123456789abcdef.tmp"));

  UniqueFd other(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  *lock = UniqueFd();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);

  auto missing = lock_for_replacement(dir / "missing", backups);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

// A directory whose record was never saved is removed only when it is the
// one made: by the identity recorded after its mkdir, else only when empty.
// A file with no other link is overwritten first (its key gone from the
// disk); one with another link is only unlinked, the other name untouched.
TEST(RemoveMadeDirectory, RemovesOnlyTheDirectoryMadeAndWritesThroughNoSecondLink) {
  TempDir dir;
  UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto make = [&](const std::string& name) {
    auto fresh = fresh_in(dir.path(), name);
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(fresh->write_file("cert.key", as_bytes(std::string_view("PRIVATE KEY BYTES")), FileMode::Secret));
    EXPECT_TRUE(fresh->write_file("cert.crt", as_bytes(std::string_view("certificate")), FileMode::Public));
    return fresh->identity();
  };

  const DirectoryIdentity made = make("005");
  ASSERT_EQ(::link((dir / "005" / "cert.crt").c_str(), (dir / "second-link").c_str()), 0);
  UniqueFd key(::open((dir / "005" / "cert.key").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(remove_made_directory(parent.get(), "005", made).value(), MadeDirectory::Removed);
  EXPECT_FALSE(exists_entry(dir / "005"));
  EXPECT_EQ(read_file(dir / "second-link"), "certificate");
  char bytes[17] = {};
  ASSERT_EQ(::pread(key.get(), bytes, sizeof bytes, 0), 17);
  EXPECT_EQ(std::string(bytes, sizeof bytes), std::string(17, '\0'));
  EXPECT_EQ(remove_made_directory(parent.get(), "005", made).value(), MadeDirectory::Absent);

  // Another directory at the name (one made before, one put there since),
  // a link to one, or a file: none is the one made.
  make("006");
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "007");
  write_file(dir / "008", "file");
  for (const char* name : {"006", "007", "008"}) {
    EXPECT_EQ(remove_made_directory(parent.get(), name, made).value(), MadeDirectory::NotTheOne) << name;
  }
  EXPECT_EQ(read_file(dir / "006" / "cert.key"), "PRIVATE KEY BYTES");
  EXPECT_TRUE(fs::is_directory(dir / "target"));

  // Without an identity: only an empty directory goes.
  EXPECT_EQ(remove_made_directory(parent.get(), "006", std::nullopt).value(), MadeDirectory::NotEmpty);
  EXPECT_EQ(read_file(dir / "006" / "cert.key"), "PRIVATE KEY BYTES");
  fs::create_directory(dir / "009");
  EXPECT_EQ(remove_made_directory(parent.get(), "009", std::nullopt).value(), MadeDirectory::Removed);
  EXPECT_EQ(remove_made_directory(parent.get(), "009", std::nullopt).value(), MadeDirectory::Absent);
  EXPECT_FALSE(remove_made_directory(parent.get(), "..", std::nullopt));
}

// The ceremony file keeps its mode when replaced; a missing one is not made.
TEST(ReplaceExistingFile, KeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  UmaskGuard guard(022);
  write_file(dir / "root.cer", "before");
  ASSERT_EQ(::chmod((dir / "root.cer").c_str(), 0640), 0);
  ASSERT_TRUE(replace_existing_file(dir / "root.cer", as_bytes(std::string_view("after"))));
  EXPECT_EQ(read_file(dir / "root.cer"), "after");
  EXPECT_EQ(mode_of(dir / "root.cer"), 0640u);
  auto missing = replace_existing_file(dir / "none.cer", as_bytes(std::string_view("x")));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(exists_entry(dir / "none.cer"));
}

}  // namespace
}  // namespace grelk::common
