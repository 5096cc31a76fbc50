#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/archive_reader.h"
#include "common/archive_writer.h"
#include "common/backup.h"
#include "common/encryption.h"
#include "common/test_support.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;
using grelk::testing::read_file;

// One tar member as an attacker may write it: any name, type and link.
struct RawMember {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0100644;
  std::string content;
  std::string link;
};

Bytes raw_tar(const std::vector<RawMember>& members) {
  Bytes tar;
  for (const auto& m : members) {
    Bytes h(512, 0);
    std::copy(m.name.begin(), m.name.end(), h.begin());
    char field[16];
    std::snprintf(field, sizeof field, "%07o", m.mode);
    std::copy(field, field + 8, h.begin() + 100);
    std::snprintf(field, sizeof field, "%011zo", m.content.size());
    std::copy(field, field + 12, h.begin() + 124);
    std::snprintf(field, sizeof field, "%011o", 0);
    std::copy(field, field + 12, h.begin() + 136);
    h[156] = static_cast<std::uint8_t>(m.type);
    std::copy(m.link.begin(), m.link.end(), h.begin() + 157);
    std::copy_n("ustar  ", 8, h.begin() + 257);
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (auto b : h) sum += b;
    std::snprintf(field, sizeof field, "%07o", sum);
    std::copy(field, field + 8, h.begin() + 148);
    append(tar, h);
    append(tar, as_bytes(m.content));
    tar.resize((tar.size() + 511) / 512 * 512, 0);
  }
  tar.resize(tar.size() + 1024, 0);
  return tar;
}

Bytes gzip(ByteView data) {
  auto w = GzipWriter::create();
  EXPECT_TRUE(w->write(data));
  return test::plain_copy(*w->finish());
}

Bytes gzip_layers(Bytes data, int layers) {
  for (int i = 0; i < layers; ++i) data = gzip(data);
  return data;
}

// A backup file around a data archive, with a manifest listing `listed`.
struct BackupBuilder {
  std::vector<RawMember> members;
  std::map<std::string, FileInfo> listed;
  std::optional<std::string> checksum_override;
  bool with_manifest = true;
  bool with_data = true;
  int data_gzip_layers = 1;   // how many gzip layers wrap each tar stream
  int outer_gzip_layers = 1;

  void file(const std::string& name, const std::string& content, std::uint32_t mode = 0100644, bool list = true) {
    members.push_back({name, '0', mode, content, ""});
    if (list) listed[name] = {name, calculate_checksum(as_bytes(content)), content.size(), mode, false};
  }

  Bytes build() const {
    const Bytes data = gzip_layers(raw_tar(members), data_gzip_layers);
    BackupManifest m;
    m.created_at = UtcTime::now();
    m.source_dir = ".grelk";
    m.grelk_version = "0.3.0-beta.9";
    m.files = listed;
    m.checksum = checksum_override.value_or(calculate_checksum(data));
    if (outer_gzip_layers != 1) {
      std::vector<RawMember> outer;
      if (with_manifest) outer.push_back({"manifest.json", '0', 0644, *manifest_to_json(m), ""});
      if (with_data) outer.push_back({"data.tar.gz", '0', 0644, std::string(as_text(data)), ""});
      return gzip_layers(raw_tar(outer), outer_gzip_layers);
    }
    auto outer = TarGzWriter::create();
    if (with_manifest) {
      EXPECT_TRUE(outer->append_file("manifest.json", 0644, as_bytes(*manifest_to_json(m))));
    }
    if (with_data) {
      EXPECT_TRUE(outer->append_file("data.tar.gz", 0644, data));
    }
    return test::plain_copy(*outer->finish());
  }

  fs::path write(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    grelk::testing::write_file(path, build());
    return path;
  }
};

unsigned permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

class Restore : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path target = dir / "target";
  fs::path outside = dir / "outside";
  void SetUp() override { fs::create_directories(outside); }
};

TEST_F(Restore, UnsafeMembersRefuseTheWholeBackupBeforeAnyWrite) {
  struct Case {
    std::vector<RawMember> members;
    std::string message;
  } cases[] = {
      {{{"../x", '0', 0100644, "escape", ""}}, "Restore error: Path traversal detected in backup archive: ../x"},
      {{{(outside / "x").string(), '0', 0100644, "escape", ""}},
       "Restore error: Path traversal detected in backup archive: " + (outside / "x").string()},
      {{{"a/../../x", '0', 0100644, "escape", ""}},
       "Restore error: Path traversal detected in backup archive: a/../../x"},
      {{{"a/../b", '0', 0100644, "inside but spelled with ..", ""}},
       "Restore error: Path traversal detected in backup archive: a/../b"},
      {{{"link", '2', 0120777, "", outside.string()}, {"link/x", '0', 0100644, "through the link", ""}},
       "Restore error: Link or special file in backup archive: link"},
      {{{"hard", '1', 0100644, "", "../outside/victim"}},
       "Restore error: Link or special file in backup archive: hard"},
      {{{"fifo", '6', 0010644, "", ""}}, "Restore error: Link or special file in backup archive: fifo"},
      {{{"null", '3', 0020666, "", ""}}, "Restore error: Link or special file in backup archive: null"},
      {{{"tool", '0', 0104755, "setuid", ""}},
       "Restore error: Set-user-id or set-group-id bit in backup archive: tool"},
      {{{"group-tool", '0', 02750, "setgid, no file-type bits", ""}},
       "Restore error: Set-user-id or set-group-id bit in backup archive: group-tool"},
  };
  for (const auto& c : cases) {
    BackupBuilder b;
    b.file("state.json", "{}");  // a good member first: it must not be written either
    for (const auto& m : c.members) b.members.push_back(m);
    const fs::path backup = b.write(dir / "crafted.tar.gz");
    auto r = restore_backup(backup, target, std::nullopt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(tree(target).empty()) << c.message;
    EXPECT_TRUE(tree(outside).empty()) << c.message;
    EXPECT_FALSE(fs::exists(dir / "x")) << c.message;
  }
}

TEST_F(Restore, ASetIdModeRecordedOnlyInTheManifestIsRefusedToo) {
  BackupBuilder b;
  b.file("state.json", "{}");
  b.file("tool", "#!/bin/sh\n", 0100755);
  b.listed["tool"].mode = 0104755;
  auto r = restore_backup(b.write(dir / "b.tar.gz"), target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Restore error: Set-user-id or set-group-id bit in backup archive: tool");
  EXPECT_TRUE(tree(target).empty());
}

TEST_F(Restore, FilesThatWouldNotFitAreRefusedBeforeAnyWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs a private mount namespace (root)";
  BackupBuilder b;
  b.file("state.json", "new state");
  b.file("audit.log", std::string(1 << 20, 'x'));
  const fs::path backup = b.write(dir / "big.tar.gz");
  fs::create_directories(target);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A 256 KiB file system over the target, seen by this process alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(2);
    }
    grelk::testing::write_file(target / "state.json", "old state");
    auto r = restore_backup(backup, target, std::nullopt);
    std::string seen = (r ? std::string("restored") : r.error().message()) + "\n";
    for (const auto& e : fs::directory_iterator(target)) {
      seen += e.path().filename().string() + "=" + read_file(e.path()).substr(0, 16) + "\n";
    }
    (void)!::write(report[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no private tmpfs: " << status;
  EXPECT_TRUE(seen.starts_with("Restore error: Not enough space in " + target.string() +
                               " to restore the backup: 1048585 bytes needed, "))
      << seen;
  EXPECT_TRUE(seen.ends_with(" available\nstate.json=old state\n")) << seen;
}

TEST_F(Restore, NothingIsWrittenThroughALinkAlreadyInTheTarget) {
  grelk::testing::write_file(outside / "victim", "original");
  fs::create_directories(target);
  fs::create_symlink(outside, target / "sub");
  fs::create_symlink(outside / "victim", target / "state.json");

  BackupBuilder b;
  b.file("state.json", "restored state", 0100644);
  const fs::path backup = b.write(dir / "b.tar.gz");
  auto ok = restore_backup(backup, target, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().debug();
  // The link was replaced by a regular file; its target is untouched.
  EXPECT_FALSE(fs::is_symlink(target / "state.json"));
  EXPECT_EQ(read_file(target / "state.json"), "restored state");
  EXPECT_EQ(read_file(outside / "victim"), "original");

  BackupBuilder through;
  through.file("sub/victim", "overwritten");
  auto r = restore_backup(through.write(dir / "c.tar.gz"), target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(read_file(outside / "victim"), "original");
  EXPECT_EQ(tree(outside), std::vector<fs::path>{"victim"});
}

TEST_F(Restore, ModesArePermissionBitsOnlyAndSetLast) {
  fs::create_directories(target);
  grelk::testing::write_file(target / "ca.key", "old key");
  ASSERT_EQ(::chmod((target / "ca.key").c_str(), 0644), 0);
  grelk::testing::write_file(target / "keep.txt", "not in the backup");

  BackupBuilder b;
  b.file("ca.key", "new key", 0100600);
  b.file("bin/tool", "#!/bin/sh\n", 0100755);
  b.file("ro.txt", "read only", 0100444);            // a mode without owner write is still applied
  b.file("sticky", "x", 0101777);
  b.members.push_back({"unlisted/plain", '0', 0100750, "y", ""});  // header mode only
  b.members.push_back({"emptydir/", '5', 0040700, "", ""});
  auto manifest = restore_backup(b.write(dir / "b.tar.gz"), target, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().debug();

  EXPECT_EQ(read_file(target / "ca.key"), "new key");
  EXPECT_EQ(permissions(target / "ca.key"), 0600u);
  EXPECT_EQ(permissions(target / "bin/tool"), 0755u);
  EXPECT_EQ(permissions(target / "ro.txt"), 0444u);
  EXPECT_EQ(permissions(target / "sticky"), 0777u);
  EXPECT_EQ(permissions(target / "unlisted/plain"), 0750u);
  EXPECT_TRUE(fs::is_directory(target / "emptydir"));
  EXPECT_EQ(read_file(target / "keep.txt"), "not in the backup");
}

TEST_F(Restore, DirectoriesItMakesAreNeverWritableByOthers) {
  grelk::testing::UmaskGuard no_mask(0);
  BackupBuilder b;
  b.file("certs/001/cert.key", "leaf key", 0100600);
  b.members.push_back({"crls/", '5', 0040777, "", ""});
  const fs::path nested = target / "state";
  auto manifest = restore_backup(b.write(dir / "b.tar.gz"), nested, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().debug();
  for (const fs::path& made : {target, nested, nested / "certs", nested / "certs/001", nested / "crls"}) {
    EXPECT_EQ(permissions(made), 0755u) << made;
  }
}

TEST_F(Restore, ChecksumsOfTheDataArchiveAndOfEachFile) {
  BackupBuilder b;
  b.file("a.txt", "content a");
  b.checksum_override = std::string(64, '0');
  auto r = restore_backup(b.write(dir / "bad.tar.gz"), target, std::nullopt);
  ASSERT_FALSE(r);
  const std::string actual = calculate_checksum(gzip(raw_tar(b.members)));
  EXPECT_EQ(r.error().message(),
            "Integrity check failed: Backup checksum mismatch: expected " + std::string(64, '0') + ", got " + actual);
  EXPECT_FALSE(fs::exists(target));

  // Upper-case hex never matches: the comparison is on the text.
  std::string upper = actual;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  b.checksum_override = upper;
  ASSERT_FALSE(restore_backup(b.write(dir / "upper.tar.gz"), target, std::nullopt));

  // One file differs from its listed checksum: restored with a warning and its mode.
  BackupBuilder m;
  m.file("a.txt", "content a");
  m.file("b.txt", "content b", 0100600);
  m.listed["b.txt"].checksum = calculate_checksum(as_bytes("content B"));
  m.listed["ghost.txt"] = {"ghost.txt", std::string(64, 'f'), 1, 0100644, false};  // listed, never archived
  test::LogCapture logs;
  auto ok = restore_backup(m.write(dir / "m.tar.gz"), target, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_TRUE(logs.has(log::Level::Warn, "File checksum mismatch for b.txt: expected " +
                                             calculate_checksum(as_bytes("content B")) + ", got " +
                                             calculate_checksum(as_bytes("content b"))));
  EXPECT_EQ(read_file(target / "b.txt"), "content b");
  EXPECT_EQ(permissions(target / "b.txt"), 0600u);
  EXPECT_TRUE(logs.has(log::Level::Info, "Restore complete: 3 files restored to " + target.string()));
}

TEST_F(Restore, OuterArchiveProblems) {
  BackupBuilder no_manifest;
  no_manifest.with_manifest = false;
  auto r = restore_backup(no_manifest.write(dir / "1.tar.gz"), target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Restore error: Manifest not found in backup");

  BackupBuilder no_data;
  no_data.with_data = false;
  r = restore_backup(no_data.write(dir / "2.tar.gz"), target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Restore error: Data archive not found in backup");

  // A bad manifest is reported even when the data member is missing.
  auto outer = TarGzWriter::create();
  ASSERT_TRUE(outer->append_file("manifest.json", 0644, as_bytes("{\"version\": 1}")));
  grelk::testing::write_file(dir / "3.tar.gz", outer->finish()->view());
  r = restore_backup(dir / "3.tar.gz", target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JSON error: missing field `created_at`");

  grelk::testing::write_file(dir / "4.tar.gz", "definitely not gzip");
  r = restore_backup(dir / "4.tar.gz", target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);

  // Exactly one gzip layer over each tar stream: a bare tar, or gzip
  // inside gzip, is not a backup.
  struct Layers {
    int data;
    int outer;
  } layer_cases[] = {{0, 1}, {2, 1}, {1, 0}, {1, 2}};
  for (const auto& c : layer_cases) {
    BackupBuilder b;
    b.file("a.txt", "a");
    b.data_gzip_layers = c.data;
    b.outer_gzip_layers = c.outer;
    r = restore_backup(b.write(dir / "layers.tar.gz"), target, std::nullopt);
    ASSERT_FALSE(r) << c.data << " " << c.outer;
    EXPECT_EQ(r.error().message(), "IO error: invalid gzip header") << c.data << " " << c.outer;
  }

  r = restore_backup(dir / "missing.tar.gz", target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "IO error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Restore, PlainBackupUnderAnEncLookingPathNeedsNoPassphrase) {
  BackupBuilder b;
  b.file("state.json", "{}");
  const fs::path path = b.write(dir / "backups.encrypted" / "grelk_backup_full_20261210_071500.enc.tar.gz");
  auto r = restore_backup(path, target, std::nullopt);
  ASSERT_TRUE(r) << r.error().debug();
  // A passphrase given for a plain backup is ignored.
  r = restore_backup(path, dir / "again", "unused");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(read_file(dir / "again" / "state.json"), "{}");
}

TEST_F(Restore, LastOccurrenceOfAnOuterMemberWinsAndOthersAreSkipped) {
  BackupBuilder first;
  first.file("x.txt", "first");
  BackupBuilder second;
  second.file("x.txt", "second");
  // Splice: the members of the first backup, an unrelated member, then the second's.
  auto unpack_outer = [](const Bytes& backup) {
    std::vector<std::pair<std::string, Bytes>> out;
    auto reader = TarGzReader::open(backup);
    TarMember m;
    while (*reader->next(m)) out.emplace_back(m.path, test::plain_copy(*reader->read_data()));
    return out;
  };
  auto outer = TarGzWriter::create();
  const Bytes a = first.build();
  const Bytes b = second.build();
  for (const auto& [name, content] : unpack_outer(a)) ASSERT_TRUE(outer->append_file(name, 0644, content));
  ASSERT_TRUE(outer->append_file("README", 0644, as_bytes("ignored")));
  for (const auto& [name, content] : unpack_outer(b)) ASSERT_TRUE(outer->append_file(name, 0644, content));
  grelk::testing::write_file(dir / "spliced.tar.gz", outer->finish()->view());
  auto r = restore_backup(dir / "spliced.tar.gz", target, std::nullopt);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(read_file(target / "x.txt"), "second");
  EXPECT_FALSE(fs::exists(target / "README"));
}

}  // namespace
}  // namespace grelk::common
