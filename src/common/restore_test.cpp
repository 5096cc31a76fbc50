// test-labels: unit threads
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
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

// "d/d/.../f" with `components` components in all.
std::string deep_path(int components) {
  std::string path;
  for (int i = 1; i < components; ++i) path += "d/";
  return path + "f";
}

// What `body` reports, run in a child process that sees a fresh tmpfs
// mounted with `options` over `target` (a mount namespace of its own);
// nothing when no such file system was to be had.
std::optional<std::string> on_own_tmpfs(const fs::path& target, const char* options,
                                        const std::function<std::string()>& body) {
  fs::create_directories(target);
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", target.c_str(), "tmpfs", 0, options) != 0) {
      ::_exit(2);
    }
    const std::string seen = body();
    (void)!::write(report[1], seen.data(), seen.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return seen;
}

// The outcome of a restore, then each entry at the top of `target` with
// the start of its content.
std::string outcome_and_entries(const Result<BackupManifest, Error>& r, const fs::path& target) {
  std::string seen = (r ? std::string("restored") : r.error().message()) + "\n";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    seen += name + (fs::is_directory(target / name) ? "/" : "=" + read_file(target / name).substr(0, 16)) + "\n";
  }
  return seen;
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
      {{{"state.lock", '0', 0100600, "", ""}},
       "Restore error: Entry of the running shell in backup archive: state.lock"},
      {{{"restore.staging/state.json", '0', 0100600, "{}", ""}},
       "Restore error: Entry of the running shell in backup archive: restore.staging/state.json"},
      {{{"restore.pending", '0', 0100600, "restore.staging\n", ""}},
       "Restore error: Entry of the running shell in backup archive: restore.pending"},
      {{{deep_path(33), '0', 0100644, "deep", ""}},
       "Restore error: Path nested too deeply in backup archive: " + deep_path(33)},
      {{{"certs/001", '0', 0100644, "a file", ""}, {"certs/001/cert.crt", '0', 0100644, "under it", ""}},
       "Restore error: Both a file and a directory in backup archive: certs/001"},
      {{{"crls/", '5', 0040755, "", ""}, {"crls", '0', 0100644, "a file", ""}},
       "Restore error: Both a file and a directory in backup archive: crls"},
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

// Older backups may hold a set-id file: it is restored without those bits,
// with a warning naming it, wherever the bit was recorded.
TEST_F(Restore, SetIdBitsAreClearedWithAWarning) {
  struct Case {
    std::uint32_t header_mode;
    std::optional<std::uint32_t> listed_mode;
    unsigned expected;
  } cases[] = {
      {0104755, 0104755, 0755},  // set-user-id in both
      {02750, std::nullopt, 0750},  // set-group-id in the header, no mode listed
      {0100755, 0106755, 0755},  // only the manifest
      {0106755, 0100644, 0644},  // only the header; the listed mode wins otherwise
  };
  for (const auto& c : cases) {
    TempDir each;
    BackupBuilder b;
    b.file("state.json", "{}", 0100600);
    b.file("tool", "#!/bin/sh\n", c.header_mode);
    b.listed["tool"].mode = c.listed_mode;
    test::LogCapture logs;
    auto r = restore_backup(b.write(each / "b.tar.gz"), each / "t", std::nullopt);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(permissions(each / "t" / "tool"), c.expected) << std::oct << c.header_mode;
    EXPECT_TRUE(logs.has(log::Level::Warn, "Set-user-id or set-group-id bit cleared from tool"));
  }
}

TEST_F(Restore, FilesThatWouldNotFitAreRefusedBeforeAnyWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs a private mount namespace (root)";
  BackupBuilder b;
  b.file("state.json", "new state");
  b.file("audit.log", std::string(1 << 20, 'x'));
  const fs::path backup = b.write(dir / "big.tar.gz");
  // A 256 KiB file system over the target.
  const auto seen = on_own_tmpfs(target, "size=256k", [&] {
    grelk::testing::write_file(target / "state.json", "old state");
    return outcome_and_entries(restore_backup(backup, target, std::nullopt), target);
  });
  ASSERT_TRUE(seen) << "no private tmpfs";
  EXPECT_TRUE(seen->starts_with("Restore error: Not enough space in " + target.string() +
                                " to restore the backup: 1048585 bytes needed, "))
      << *seen;
  EXPECT_TRUE(seen->ends_with(" available\nstate.json=old state\n")) << *seen;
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
  EXPECT_EQ(r.error().message(), "Restore error: Cannot restore sub/victim: sub is a link");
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
  EXPECT_EQ(permissions(target / "sticky"), 0775u);  // nor writable by others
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
  EXPECT_EQ(r.error().message(),
            "IO error: " + (dir / "missing.tar.gz").string() + ": No such file or directory (os error 2)");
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

// Whatever a backup recorded: nothing restored is writable by others, the
// shell's own files are not writable by the group, and its state and keys
// are owner-only. Directories that exist keep their mode.
TEST_F(Restore, ModesOfTheShellsOwnFiles) {
  fs::create_directories(target / "certs");
  ASSERT_EQ(::chmod((target / "certs").c_str(), 0750), 0);
  struct Case {
    std::string path;
    std::uint32_t recorded;
    unsigned expected;
  } cases[] = {
      {"state.json", 0100666, 0600},
      {"audit.log", 0100666, 0644},
      {"root-1/ca.key", 0100666, 0600},
      {"root-1/ca.crt", 0100666, 0644},
      {"certs/001/cert.key", 0100644, 0600},
      {"certs/001/cert.crt", 0100664, 0644},
      {"crls/root-1/crl-1.der", 0100662, 0640},
      {"ca/root.pem", 0100666, 0664},  // a service's file: only other-write goes
      {"config.json", 0100640, 0640},
  };
  BackupBuilder b;
  for (const auto& c : cases) b.file(c.path, "content of " + c.path, c.recorded);
  auto r = restore_backup(b.write(dir / "b.tar.gz"), target, std::nullopt);
  ASSERT_TRUE(r) << r.error().debug();
  for (const auto& c : cases) EXPECT_EQ(permissions(target / c.path), c.expected) << c.path;
  EXPECT_EQ(permissions(target / "certs"), 0750u);
  EXPECT_EQ(permissions(target / "certs/001"), 0755u);
}

// What stands in the live directory where a member must go is found before
// anything is written: the live files stay as they were, nothing is staged.
TEST_F(Restore, ThingsInTheWayAreRefusedBeforeAnyWrite) {
  struct Case {
    std::function<void(const fs::path&)> plant;
    std::vector<RawMember> members;
    std::string message;
  } cases[] = {
      {[&](const fs::path& t) { fs::create_directory_symlink(outside, t / "certs"); },
       {{"certs/001/cert.key", '0', 0100600, "key", ""}},
       "Restore error: Cannot restore certs/001/cert.key: certs is a link"},
      {[](const fs::path& t) { grelk::testing::write_file(t / "certs", "a file"); },
       {{"certs/001/cert.key", '0', 0100600, "key", ""}},
       "Restore error: Cannot restore certs/001/cert.key: certs is not a directory"},
      {[](const fs::path& t) { fs::create_directories(t / "audit.log"); },
       {{"audit.log", '0', 0100644, "log", ""}},
       "Restore error: Cannot restore audit.log: a directory is in its place"},
      {[](const fs::path& t) { grelk::testing::write_file(t / "crls", "a file"); },
       {{"crls/", '5', 0040755, "", ""}},
       "Restore error: Cannot restore crls: crls is not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path t = dir / ("way-" + std::to_string(n++));
    fs::create_directories(t);
    grelk::testing::write_file(t / "state.json", "live state");
    c.plant(t);
    const auto before = tree(t);
    BackupBuilder b;
    b.file("state.json", "restored state", 0100600);
    for (const auto& m : c.members) b.members.push_back(m);
    auto r = restore_backup(b.write(dir / "way.tar.gz"), t, std::nullopt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(tree(t), before) << c.message;
    EXPECT_EQ(read_file(t / "state.json"), "live state") << c.message;
    EXPECT_TRUE(tree(outside).empty()) << c.message;
  }
}

// The backup's state.json is judged before anything is written; a refusal
// names the member and the reason and leaves the live files alone.
TEST_F(Restore, AStateFileTheCallerRefusesStopsTheRestoreBeforeAnyWrite) {
  fs::create_directories(target);
  grelk::testing::write_file(target / "state.json", "live state");
  BackupBuilder b;
  b.file("certs/001/cert.key", "key", 0100600);
  b.file("state.json", std::string("{\"cas\": {}}\0", 12), 0100600);
  RestoreOptions options;
  std::string seen;
  options.check_state_file = [&](ByteView content) -> Result<std::vector<std::string>, StateFileRefusal> {
    seen = std::string(as_text(content));
    return unexpected(StateFileRefusal{"a NUL byte"});
  };
  auto r = restore_backup(b.write(dir / "b.tar.gz"), target, std::nullopt, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Restore error: Invalid state.json in backup archive: a NUL byte");
  EXPECT_EQ(seen, std::string("{\"cas\": {}}\0", 12));
  EXPECT_EQ(tree(target), std::vector<fs::path>{"state.json"});
  EXPECT_EQ(read_file(target / "state.json"), "live state");
}

// A manifest nested a million levels deep in a 2 KB backup is refused as
// JSON, without exhausting the stack.
TEST_F(Restore, ADeeplyNestedManifestIsRefused) {
  const std::string nested = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto outer = TarGzWriter::create();
  ASSERT_TRUE(outer->append_file("manifest.json", 0644, as_bytes(nested)));
  const Bytes archive = test::plain_copy(*outer->finish());
  EXPECT_LT(archive.size(), 8u * 1024);
  grelk::testing::write_file(dir / "nested.tar.gz", archive);
  auto r = restore_backup(dir / "nested.tar.gz", target, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JSON error: nesting deeper than 32 levels");
  EXPECT_FALSE(fs::exists(target));
}

// The live directory before the restore ("old") and the backup ("new"):
// the same names with other contents, and names only one side has.
const std::map<std::string, std::string> kOldSide = {
    {"state.json", "old state"},           {"audit.log", "old audit"},
    {"root-1/ca.crt", "old ca cert"},      {"root-1/ca.key", "old ca key"},
    {"certs/001/cert.crt", "old cert 1"},  {"certs/001/cert.key", "old key 1"},
    {"certs/002/cert.crt", "old cert 2"},  {"certs/002/cert.key", "old key 2"},
};
const std::map<std::string, std::string> kNewSide = {
    {"state.json", "new state"},           {"audit.log", "new audit"},
    {"root-1/ca.crt", "new ca cert"},      {"root-1/ca.key", "new ca key"},
    {"certs/001/cert.crt", "new cert 1"},  {"certs/001/cert.key", "new key 1"},
    {"certs/003/cert.crt", "new cert 3"},  {"certs/003/cert.key", "new key 3"},
    {"crls/root-1/crl-1.der", "new crl"},  {"root-2/ca.crt", "new second ca"},
};

void plant_old_side(const fs::path& live) {
  fs::remove_all(live);
  for (const auto& [path, content] : kOldSide) {
    fs::create_directories((live / path).parent_path());
    grelk::testing::write_file(live / path, content);
  }
}

// "" when the directory is wholly one side (files only the backup has
// stay, as a restore leaves them), else what is mixed.
std::string one_side(const fs::path& live, std::string* side) {
  const bool is_new = read_file(live / "state.json") == kNewSide.at("state.json");
  *side = is_new ? "new" : "old";
  const auto& expected = is_new ? kNewSide : kOldSide;
  for (const auto& [path, content] : expected) {
    if (!fs::exists(live / path) || read_file(live / path) != content) return *side + " state, other " + path;
  }
  if (!is_new) {
    for (const auto& [path, content] : kNewSide) {
      if (!kOldSide.contains(path) && fs::exists(live / path)) return "old state with new " + path;
    }
  } else if (read_file(live / "certs/002/cert.crt") != "old cert 2") {
    return "a file the backup does not hold is gone";
  }
  if (fs::exists(live / kRestoreStagingEntry) || fs::exists(live / kRestoreMarkerEntry)) return "leftovers";
  return "";
}

// A pax record "<length> <key>=<value>\n", the length counting itself.
std::string pax(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// A name holding a NUL, wherever the archive keeps it, would reach the file
// system cut short: another name than every check saw. Refused with what
// the archive shows, after good members were staged, and the target ends
// as it was: its live files untouched, nothing staged left behind.
TEST_F(Restore, ANameHoldingANulIsRefusedAndTheTargetEndsAsItWas) {
  using namespace std::string_literals;
  struct Case {
    std::vector<RawMember> members;
    std::string shown;
  } cases[] = {
      {{{"PaxHeaders/x", 'x', 0100644, pax("path", "state.json\0x"s), ""}, {"state.json", '0', 0100644, "{}", ""}},
       "state.json\0x"s},
      {{{"PaxHeaders/x", 'x', 0100644, pax("path", "root-1/ca.key\0"s), ""}, {"k", '0', 0100644, "bad", ""}},
       "root-1/ca.key\0"s},
      {{{"././@LongLink", 'L', 0100644, "root-1/ca.key\0x\0\0"s, ""}, {"root-1/ca.key", '0', 0100644, "bad", ""}},
       "root-1/ca.key\0x"s},
      {{{"././@LongLink", 'L', 0100644, "x\0/../../escape\0"s, ""}, {"x", '0', 0100644, "out", ""}},
       "x\0/../../escape"s},
      {{{"state.lock\0garbage"s, '0', 0100644, "replaces the lock", ""}}, "state.lock\0garbage"s},
  };
  for (const auto& c : cases) {
    plant_old_side(target);
    BackupBuilder b;
    b.file("certs/009/cert.crt", "staged before the refusal");
    for (const auto& m : c.members) b.members.push_back(m);
    auto r = restore_backup(b.write(dir / "nul.tar.gz"), target, std::nullopt);
    ASSERT_FALSE(r) << c.shown;
    EXPECT_EQ(r.error().message(), "Restore error: Path traversal detected in backup archive: " + c.shown);
    std::string side;
    EXPECT_EQ(one_side(target, &side), "") << c.shown;
    EXPECT_EQ(side, "old");
    EXPECT_FALSE(fs::exists(target / "certs/009")) << c.shown;
    EXPECT_FALSE(fs::exists(target / "state.lock")) << c.shown;
    EXPECT_TRUE(tree(outside).empty()) << c.shown;
  }
}

// Where the shell keeps a file (state.json, audit.log) a backup may not put
// a directory or anything below one; where it keeps a directory (certs,
// crls, a CA's: named by a CA of the backup's state.json, before or after
// it in the archive, or holding ca.crt or ca.key) it may not put a file.
// Refused whenever the archive shows it, and the target ends as it was.
TEST_F(Restore, AMemberOfAnotherKindThanTheShellKeepsThereIsRefused) {
  const std::string state_json = "{\"cas\": {\"root-9\": {}}}";
  struct Case {
    std::vector<RawMember> members;
    std::string message;
  } cases[] = {
      {{{"state.json/", '5', 040755, "", ""}},
       "Restore error: Directory in place of a file of the shell in backup archive: state.json/"},
      {{{"state.json/x", '0', 0100644, "below it", ""}},
       "Restore error: Directory in place of a file of the shell in backup archive: state.json/x"},
      {{{"audit.log/", '5', 040755, "", ""}, {"audit.log/1", '0', 0100644, "", ""}},
       "Restore error: Directory in place of a file of the shell in backup archive: audit.log/"},
      {{{"certs", '0', 0100644, "a file", ""}},
       "Restore error: File in place of a directory of the shell in backup archive: certs"},
      {{{"crls", '0', 0100644, "a file", ""}},
       "Restore error: File in place of a directory of the shell in backup archive: crls"},
      {{{"state.json", '0', 0100600, state_json, ""}, {"root-9", '0', 0100644, "a file", ""}},
       "Restore error: File in place of a directory of the shell in backup archive: root-9"},
      {{{"root-9", '0', 0100644, "a file", ""}, {"state.json", '0', 0100600, state_json, ""}},
       "Restore error: File in place of a directory of the shell in backup archive: root-9"},
  };
  RestoreOptions options;
  options.check_state_file = [](ByteView content) -> Result<std::vector<std::string>, StateFileRefusal> {
    if (as_text(content).find("root-9") != std::string_view::npos) return std::vector<std::string>{"root-9"};
    return std::vector<std::string>{};
  };
  for (const auto& c : cases) {
    plant_old_side(target);
    BackupBuilder b;
    b.file("tls/server.crt", "staged before the refusal");
    for (const auto& m : c.members) b.members.push_back(m);
    auto r = restore_backup(b.write(dir / "kinds.tar.gz"), target, std::nullopt, options);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    std::string side;
    EXPECT_EQ(one_side(target, &side), "") << c.message;
    EXPECT_EQ(side, "old");
    EXPECT_FALSE(fs::exists(target / "tls")) << c.message;
  }
  // Into a target that did not exist, a refusal leaves none.
  fs::remove_all(target);
  BackupBuilder b;
  b.members.push_back({"state.json/", '5', 040755, "", ""});
  ASSERT_FALSE(restore_backup(b.write(dir / "kinds.tar.gz"), target, std::nullopt));
  EXPECT_FALSE(fs::exists(target));
}

// Each name at the top of the state directory as a file, a directory and a
// link member: a name no backup carries is refused whatever its kind, one a
// backup carries only of the kind the shell keeps there (a service's may be
// either), a CA's directory (named by the backup's state.json) only as a
// directory, and no link anywhere; refused before anything is written.
TEST_F(Restore, EachTopNameIsRestoredOnlyWhenABackupCarriesItAndOfItsKind) {
  struct Row {
    std::string name;
    std::string file;       // "" restored, else the refusal: "entry", "file" or "dir" below
    std::string directory;
  } rows[] = {
      {"state.json", "", "file"},        {"audit.log", "", "file"},         {"certs", "dir", ""},
      {"crls", "dir", ""},               {"root-1", "dir", ""},             {"ca", "", ""},
      {"config.json", "", ""},           {"grelk.db", "", ""},              {"state.json.tmp", "entry", "entry"},
      {"state.json.bak", "entry", "entry"}, {"backups", "entry", "entry"},  {"state.lock", "entry", "entry"},
      {"intent.pending", "entry", "entry"}, {"restore.staging", "entry", "entry"},
      {"restore.pending", "entry", "entry"}, {"CA_LOCKED", "entry", "entry"},
  };
  RestoreOptions options;
  options.check_state_file = [](ByteView) -> Result<std::vector<std::string>, StateFileRefusal> {
    return std::vector<std::string>{"root-1"};
  };
  auto refusal = [](const std::string& why, const std::string& name, bool directory) -> std::string {
    if (why.empty()) return "restored";
    const std::string member = directory ? name + "/" : name;
    if (why == "entry") return "Restore error: Entry of the running shell in backup archive: " + member;
    if (why == "file") return "Restore error: Directory in place of a file of the shell in backup archive: " + member;
    return "Restore error: File in place of a directory of the shell in backup archive: " + member;
  };
  for (const Row& row : rows) {
    for (const std::string kind : {"file", "directory", "link"}) {
      SCOPED_TRACE(row.name + " as a " + kind);
      fs::remove_all(target);
      BackupBuilder b;
      b.file("tls/server.crt", "staged before it");
      if (row.name != "state.json") b.file("state.json", "{\"cas\": {\"root-1\": {}}}", 0100600);
      if (kind == "file") {
        b.file(row.name, "a file");
      } else if (kind == "directory") {
        b.members.push_back({row.name + "/", '5', 040755, "", ""});
        b.file(row.name + "/f", "below it");
      } else {
        b.members.push_back({row.name, '2', 0120777, "", outside.string()});
      }
      auto r = restore_backup(b.write(dir / "top.tar.gz"), target, std::nullopt, options);
      const std::string expected =
          kind == "link" ? "Restore error: Link or special file in backup archive: " + row.name
                         : refusal(kind == "file" ? row.file : row.directory, row.name, kind == "directory");
      EXPECT_EQ(r ? "restored" : r.error().message(), expected);
      if (r) {
        EXPECT_EQ(fs::is_directory(fs::symlink_status(target / row.name)), kind == "directory");
        EXPECT_TRUE(fs::exists(target / "tls/server.crt"));
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
      EXPECT_TRUE(tree(outside).empty());
    }
  }
}

// A CA's directory may show itself as one only after some of its files:
// they lose group-write all the same, as the shell's own files do.
TEST_F(Restore, FilesOfACaDirectoryKnownAsSuchLateAreNotGroupWritable) {
  BackupBuilder b;
  b.file("root-7/notes.txt", "before its certificate", 0100664);
  b.file("root-8/notes.txt", "before the state names it", 0100664);
  b.file("service/notes.txt", "no CA's", 0100664);
  b.file("root-7/ca.crt", "cert", 0100664);
  b.file("state.json", "{\"cas\": {\"root-8\": {}}}", 0100600);
  RestoreOptions options;
  options.check_state_file = [](ByteView) -> Result<std::vector<std::string>, StateFileRefusal> {
    return std::vector<std::string>{"root-8"};
  };
  auto r = restore_backup(b.write(dir / "late.tar.gz"), target, std::nullopt, options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(permissions(target / "root-7/notes.txt"), 0644u);
  EXPECT_EQ(permissions(target / "root-7/ca.crt"), 0644u);
  EXPECT_EQ(permissions(target / "root-8/notes.txt"), 0644u);
  EXPECT_EQ(permissions(target / "service/notes.txt"), 0664u);
}

// Runs `body` in a child and tells whether the child was killed.
bool killed_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << status;
  return WIFSIGNALED(status);
}

// A process restoring is killed (SIGKILL) at every step of its progress in
// turn, and again while the next start-up finishes what it began: every
// time, the directory ends wholly as before or wholly restored.
TEST_F(Restore, KilledAtAnyStepTheDirectoryIsOneSideOrTheOther) {
  BackupBuilder b;
  for (const auto& [path, content] : kNewSide) b.file(path, content, 0100644);
  const fs::path backup = b.write(dir / "new.tar.gz");
  int kills = 0;
  int mixed = 0;
  std::set<std::string> sides;
  for (int at = 1;; ++at) {
    plant_old_side(target);
    auto kill_at = [](int point) {
      RestoreOptions options;
      options.on_step = [point, steps = 0]() mutable {
        if (++steps == point) ::raise(SIGKILL);
      };
      return options;
    };
    const bool killed = killed_in_child([&] { (void)restore_backup(backup, target, std::nullopt, kill_at(at)); });
    if (!killed) break;
    ++kills;
    // A start-up that is itself killed at its first step, then one that runs.
    if (restore_pending(target) || fs::exists(target / kRestoreStagingEntry)) {
      kills += killed_in_child([&] { (void)finish_restore(target, kill_at(1)); });
    }
    // The line the start-up logs says what it found: a staging directory
    // without its marker only ever of a restore that did not begin.
    const bool pending = restore_pending(target);
    const bool staged = fs::exists(target / kRestoreStagingEntry);
    test::LogCapture logs;
    ASSERT_TRUE(finish_restore(target)) << at;
    std::string side;
    const std::string fault = one_side(target, &side);
    EXPECT_EQ(fault, "") << "killed at step " << at;
    mixed += !fault.empty();
    sides.insert(side);
    std::string expected;
    if (pending) {
      expected = staged ? "Finishing the interrupted restore into " + target.string()
                        : "Removing the marker of the interrupted restore into " + target.string() +
                              ": its staging directory is gone, every file moved into place";
      EXPECT_EQ(side, "new") << "killed at step " << at;
    } else if (staged) {
      expected = "Removed the staging directory of a restore that did not begin in " + target.string();
      EXPECT_EQ(side, "old") << "killed at step " << at << ", logged: " << expected;
    }
    if (!expected.empty()) EXPECT_TRUE(logs.has(log::Level::Info, expected)) << "killed at step " << at;
  }
  // Both outcomes were reached, and every step was a kill point once.
  EXPECT_EQ(sides, (std::set<std::string>{"old", "new"}));
  EXPECT_GT(kills, static_cast<int>(kNewSide.size()));
  EXPECT_EQ(mixed, 0);
  std::printf("restore killed %d times, %d left a mixed directory\n", kills, mixed);
  std::string side;
  EXPECT_EQ(one_side(target, &side), "");
  EXPECT_EQ(side, "new");
}

// The same with a backup large enough to be staged by several threads,
// killed from whichever stager reaches the step, and while moving.
TEST_F(Restore, KilledWhileStagersWriteTheDirectoryIsOneSideOrTheOther) {
  constexpr int kFillers = 1000;
  BackupBuilder b;
  for (const auto& [path, content] : kNewSide) b.file(path, content, 0100644);
  auto filler = [](int i) { return "certs/" + std::to_string(1000 + i) + "/cert.crt"; };
  for (int i = 0; i < kFillers; ++i) b.file(filler(i), "filler");
  const fs::path backup = b.write(dir / "large.tar.gz");
  const int staged = static_cast<int>(kNewSide.size()) + kFillers;
  for (const int at : {1, staged / 3, 2 * staged / 3, staged, staged + 1, staged + 2, staged + 3, staged + 500}) {
    plant_old_side(target);
    RestoreOptions options;
    options.on_step = [at, steps = 0]() mutable {
      if (++steps == at) ::raise(SIGKILL);
    };
    ASSERT_TRUE(killed_in_child([&] { (void)restore_backup(backup, target, std::nullopt, options); })) << at;
    ASSERT_TRUE(finish_restore(target)) << at;
    std::string side;
    EXPECT_EQ(one_side(target, &side), "") << "killed at step " << at;
    int fillers = 0;
    for (int i = 0; i < kFillers; ++i) fillers += fs::exists(target / filler(i));
    EXPECT_EQ(fillers, side == "new" ? kFillers : 0) << "killed at step " << at;
  }
}

// What is planted in the live directory once the marker is in place stops
// the moves with the same words as the check before staging gives, and the
// next finish goes on from there once it is gone.
TEST_F(Restore, AFinishThatCannotMoveAnEntryNamesIt) {
  struct Case {
    std::string entry;
    std::function<void(const fs::path&)> plant;
    std::string message;
  } cases[] = {
      {"audit.log", [](const fs::path& at) { fs::create_directories(at); },
       "Restore error: Cannot restore audit.log: a directory is in its place"},
      {"crls", [](const fs::path& at) { grelk::testing::write_file(at, "a file"); },
       "Restore error: Cannot restore crls: crls is not a directory"},
      {"root-2", [&](const fs::path& at) { fs::create_directory_symlink(outside, at); },
       "Restore error: Cannot restore root-2: root-2 is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    plant_old_side(target);
    BackupBuilder b;
    for (const auto& [path, content] : kNewSide) b.file(path, content, 0100644);
    RestoreOptions options;
    options.on_step = [&, steps = 0]() mutable {
      // Right after the marker is in place: the staged files are all there.
      if (++steps == static_cast<int>(kNewSide.size()) + 2) {
        fs::remove(target / c.entry);
        c.plant(target / c.entry);
      }
    };
    auto r = restore_backup(b.write(dir / "b.tar.gz"), target, std::nullopt, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(restore_pending(target));
    auto again = finish_restore(target);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.message);
    fs::remove(target / c.entry);
    ASSERT_TRUE(finish_restore(target));
    std::string side;
    EXPECT_EQ(one_side(target, &side), "");
    EXPECT_EQ(side, "new");
    EXPECT_TRUE(tree(outside).empty());
  }
}

// A staging directory without its marker is what a restore stopped before
// it moved anything leaves: it is dropped, the live files stay.
TEST_F(Restore, AStagingDirectoryWithoutMarkerIsDropped) {
  plant_old_side(target);
  fs::create_directories(target / kRestoreStagingEntry / "certs/001");
  grelk::testing::write_file(target / kRestoreStagingEntry / "state.json", "new state");
  grelk::testing::write_file(target / kRestoreStagingEntry / "certs/001/cert.key", "new key 1");
  ASSERT_TRUE(finish_restore(target));
  std::string side;
  EXPECT_EQ(one_side(target, &side), "");
  EXPECT_EQ(side, "old");
}

// A large backup is staged by several threads at once, each from its own
// run of members: every file lands whole with its mode, and of two members
// of one path, far apart in the archive, the later one wins as in tar.
TEST_F(Restore, ALargeBackupIsStagedWholeAndTheLaterOfTwoCopiesWins) {
  BackupBuilder b;
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string d = "certs/" + std::to_string(i);
    b.file(d + "/cert.crt", "crt " + std::to_string(i), 0100644);
    if (i % 2 == 0) b.file(d + "/cert.key", "key " + std::to_string(i), 0100640);
  }
  b.file("certs/0/cert.crt", "later copy", 0100600);
  b.file("state.json", "{}");
  auto r = restore_backup(b.write(dir / "large.tar.gz"), target, std::nullopt);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(read_file(target / "certs/0/cert.crt"), "later copy");
  EXPECT_EQ(permissions(target / "certs/0/cert.crt"), 0600u);
  for (int i = 1; i < kFiles; ++i) {
    const fs::path d = target / "certs" / std::to_string(i);
    ASSERT_EQ(read_file(d / "cert.crt"), "crt " + std::to_string(i)) << i;
    ASSERT_EQ(permissions(d / "cert.crt"), 0644u) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(read_file(d / "cert.key"), "key " + std::to_string(i)) << i;
      ASSERT_EQ(permissions(d / "cert.key"), 0600u) << i;
    }
  }
  EXPECT_EQ(tree(target).size(), 1u + kFiles + kFiles + kFiles / 2 + 1);
}

// A file system that runs out of files halfway through staging (the space
// check counts bytes, not files): whichever stager fails, the others stop,
// what was staged is dropped and the live files stay as they were.
TEST_F(Restore, StagingThatFailsHalfWayLeavesTheLiveFilesAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs a private mount namespace (root)";
  BackupBuilder b;
  for (int i = 0; i < 2000; ++i) b.file("certs/" + std::to_string(i) + "/cert.crt", "crt");
  b.file("state.json", "new state");
  const fs::path backup = b.write(dir / "many.tar.gz");
  const auto seen = on_own_tmpfs(target, "size=64m,nr_inodes=1500", [&] {
    grelk::testing::write_file(target / "state.json", "old state");
    return outcome_and_entries(restore_backup(backup, target, std::nullopt), target);
  });
  ASSERT_TRUE(seen) << "no private tmpfs";
  EXPECT_TRUE(seen->starts_with("IO error: ")) << *seen;
  EXPECT_NE(seen->find("No space left on device"), std::string::npos) << *seen;
  EXPECT_TRUE(seen->ends_with("\nstate.json=old state\n")) << *seen;
}

}  // namespace
}  // namespace grelk::common
