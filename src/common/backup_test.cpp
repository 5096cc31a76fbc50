#include "common/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/archive_reader.h"
#include "common/encryption.h"
#include "common/test_support.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;
using grelk::testing::read_bytes;
using grelk::testing::read_file;

void put(const fs::path& path, std::string_view content, unsigned mode = 0644) {
  fs::create_directories(path.parent_path());
  grelk::testing::write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

Bytes gunzip(ByteView in) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  std::uint8_t chunk[65536];
  int rc;
  do {
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "one gzip member, nothing after it";
  inflateEnd(&s);
  return out;
}

struct Member {
  std::string name;
  Bytes header;
  Bytes content;
};

// Splits a tar stream by hand, so that the headers can be compared byte by byte.
std::vector<Member> split_tar(const Bytes& tar) {
  std::vector<Member> members;
  std::size_t at = 0;
  while (at + 512 <= tar.size()) {
    Bytes header(tar.begin() + at, tar.begin() + at + 512);
    if (std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; })) {
      // The end: exactly two zero blocks, then nothing.
      EXPECT_EQ(tar.size(), at + 1024);
      EXPECT_TRUE(std::all_of(tar.begin() + at, tar.end(), [](std::uint8_t b) { return b == 0; }));
      return members;
    }
    const std::size_t size = std::stoull(std::string(header.begin() + 124, header.begin() + 135), nullptr, 8);
    Member m;
    m.name = std::string(reinterpret_cast<const char*>(header.data()), strnlen(reinterpret_cast<const char*>(header.data()), 100));
    m.header = header;
    m.content.assign(tar.begin() + at + 512, tar.begin() + at + 512 + size);
    members.push_back(std::move(m));
    at += 512 + (size + 511) / 512 * 512;
  }
  ADD_FAILURE() << "tar stream without end blocks";
  return members;
}

std::string octal(std::uint64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", digits, static_cast<unsigned long long>(value));
  return std::string(buf) + '\0';
}

// The header a member must have, built from the field table.
Bytes expected_header(const std::string& name, std::uint32_t mode, std::size_t size) {
  Bytes h(512, 0);
  std::copy(name.begin(), name.end(), h.begin());
  auto put_text = [&](std::size_t offset, const std::string& text) { std::copy(text.begin(), text.end(), h.begin() + offset); };
  put_text(100, octal(mode, 7));
  put_text(124, octal(size, 11));
  put_text(136, "00000000000" + std::string(1, '\0'));
  put_text(148, "        ");
  put_text(257, "ustar ");
  put_text(263, std::string(" \0", 2));
  unsigned sum = 0;
  for (auto b : h) sum += b;
  put_text(148, octal(sum, 7));
  return h;
}

void expect_gzip_header(ByteView gz) {
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(grelk::testing::to_hex(gz.first(10)), "1f8b08000000000000ff");
}

// A state directory as the shell leaves it, with service files beside it.
struct SourceTree {
  TempDir dir;
  fs::path src = dir / "state";
  SourceTree() {
    put(src / "ca" / "root.pem", "service CA", 0600);
    put(src / "config.json", "{}", 0640);
    put(src / "grelk.db", "db", 0600);
    put(src / "state.json", "{\"cas\": {}}", 0600);
    put(src / "root-3f9a1c2e" / "ca.crt", "root cert");
    put(src / "root-3f9a1c2e" / "ca.key", "root key", 0600);
    put(src / "intermediate-0b4d77a1" / "ca.crt", "int cert");
    put(src / "intermediate-0b4d77a1" / "ca.key", "int key", 0600);
    put(src / "certs" / "001" / "cert.crt", "leaf");
    put(src / "certs" / "001" / "cert.key", "leaf key", 0600);
    put(src / "crls" / "root-3f9a1c2e" / "crl-1.der", "crl");
    put(src / "audit.log", "{}\n");
    // Never archived.
    put(src / "backups" / "grelk_backup_full_20200101_000000.tar.gz", "old");
    put(src / "state.json.bak", "bak");
    put(src / "state.json.tmp", "tmp");
    put(src / "state.lock", "");
    put(src / "CA_LOCKED", "");
    put(src / "notes" / "todo.txt", "not a CA directory");
  }
};

TEST(CreateBackup, ArchivesServiceEntriesAndTheShellsOwnFiles) {
  SourceTree tree;
  fs::path out = tree.dir / "out" / "nested";
  test::LogCapture logs;
  auto path = create_backup(tree.src, out, BackupType::CaOnly, false, std::nullopt);
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_EQ(path->parent_path(), out);
  const std::string name = path->filename().string();
  EXPECT_EQ(name.rfind("grelk_backup_ca_", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("grelk_backup_ca_20261210_071500.tar.gz").size()) << name;
  EXPECT_TRUE(name.ends_with(".tar.gz"));
  EXPECT_EQ(mode_of(*path) & 07777, 0600u);

  const Bytes outer_gz = read_bytes(*path);
  expect_gzip_header(outer_gz);
  auto outer = split_tar(gunzip(outer_gz));
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0].name, "manifest.json");
  EXPECT_EQ(outer[1].name, "data.tar.gz");
  for (const auto& m : outer) EXPECT_EQ(m.header, expected_header(m.name, 0644, m.content.size())) << m.name;

  auto manifest = manifest_from_json(as_text(outer[0].content));
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(manifest->checksum, calculate_checksum(outer[1].content));
  EXPECT_EQ(manifest->backup_type, BackupType::CaOnly);
  EXPECT_FALSE(manifest->encrypted);
  EXPECT_EQ(manifest->source_dir, tree.src);
  EXPECT_EQ(manifest->grelk_version, "0.3.0-beta.9");

  expect_gzip_header(outer[1].content);
  auto data = split_tar(gunzip(outer[1].content));
  std::vector<std::string> order;
  for (const auto& m : data) {
    order.push_back(m.name);
    const fs::path source = tree.src / m.name;
    EXPECT_EQ(m.content, read_bytes(source)) << m.name;
    EXPECT_EQ(m.header, expected_header(m.name, mode_of(source), m.content.size())) << m.name;
    const FileInfo& info = manifest->files.at(m.name);
    EXPECT_EQ(info.path, m.name);
    EXPECT_EQ(info.checksum, calculate_checksum(m.content));
    EXPECT_EQ(info.size, m.content.size());
    EXPECT_EQ(info.mode, mode_of(source));
  }
  // Service entries in list order, then the shell's files, CA directories
  // by name; inside a directory the order is the system's listing.
  std::vector<std::string> groups;
  for (const auto& name : order) {
    const std::string top = name.substr(0, name.find('/'));
    if (groups.empty() || groups.back() != top) groups.push_back(top);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"ca", "config.json", "grelk.db", "state.json", "intermediate-0b4d77a1",
                                              "root-3f9a1c2e", "certs", "crls", "audit.log"}));
  const std::set<std::string> expected_names = {
      "ca/root.pem", "config.json", "grelk.db", "state.json", "intermediate-0b4d77a1/ca.crt",
      "intermediate-0b4d77a1/ca.key", "root-3f9a1c2e/ca.crt", "root-3f9a1c2e/ca.key", "certs/001/cert.crt",
      "certs/001/cert.key", "crls/root-3f9a1c2e/crl-1.der", "audit.log"};
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), expected_names);
  EXPECT_EQ(order.size(), expected_names.size());
  EXPECT_EQ(manifest->files.size(), expected_names.size());

  std::map<std::string, bool> sensitive;
  for (const auto& [key, info] : manifest->files) sensitive[key] = info.sensitive;
  const std::map<std::string, bool> expected_sensitive = {
      {"ca/root.pem", true},          {"config.json", false},
      {"grelk.db", true},             {"state.json", true},
      {"intermediate-0b4d77a1/ca.crt", true}, {"intermediate-0b4d77a1/ca.key", true},
      {"root-3f9a1c2e/ca.crt", true}, {"root-3f9a1c2e/ca.key", true},
      {"certs/001/cert.crt", true},   {"certs/001/cert.key", true},
      {"crls/root-3f9a1c2e/crl-1.der", false}, {"audit.log", false}};
  EXPECT_EQ(sensitive, expected_sensitive);

  EXPECT_TRUE(logs.has(log::Level::Info, "Creating CaOnly backup of " + tree.src.string()));
  EXPECT_TRUE(logs.has(log::Level::Debug, "Skipping non-existent path: " + (tree.src / "tls").string()));
  EXPECT_TRUE(logs.has(log::Level::Debug, "Added to backup: grelk.db (" + calculate_checksum(as_bytes("db")) + ")"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Backup created: " + path->string() + " (12 files, " +
                                             std::to_string(outer_gz.size()) + " bytes)"));
  for (const auto& line : logs.lines) EXPECT_EQ(line.origin, "grelk_common::backup");
}

// A set-id file is archived without those bits, with a warning naming it:
// a backup restores keys and state, not programs that run as their owner.
TEST(CreateBackup, SetIdBitsAreNotArchived) {
  SourceTree tree;
  put(tree.src / "ca" / "setuid-tool", "#!/bin/sh\n", 04755);
  put(tree.src / "certs" / "001" / "setgid-tool", "#!/bin/sh\n", 02750);
  test::LogCapture logs;
  auto path = create_backup(tree.src, tree.dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(path) << path.error().debug();
  auto outer = split_tar(gunzip(read_bytes(*path)));
  ASSERT_EQ(outer.size(), 2u);
  auto manifest = manifest_from_json(as_text(outer[0].content));
  ASSERT_TRUE(manifest) << manifest.error().debug();
  const std::map<std::string, std::uint32_t> expected = {{"ca/setuid-tool", 0100755},
                                                         {"certs/001/setgid-tool", 0100750}};
  int seen = 0;
  for (const auto& m : split_tar(gunzip(outer[1].content))) {
    auto it = expected.find(m.name);
    if (it == expected.end()) continue;
    ++seen;
    EXPECT_EQ(m.header, expected_header(m.name, it->second, m.content.size())) << m.name;
    EXPECT_EQ(manifest->files.at(m.name).mode, it->second) << m.name;
    EXPECT_TRUE(logs.has(log::Level::Warn, "Set-user-id or set-group-id bit not archived for " +
                                               (tree.src / m.name).string()))
        << m.name;
  }
  EXPECT_EQ(seen, 2);
}

TEST(CreateBackup, KindsNameTheFile) {
  TempDir dir;
  struct Case {
    BackupType type;
    const char* prefix;
    const char* log_name;
  } cases[] = {{BackupType::Full, "grelk_backup_full_", "Full"},
               {BackupType::ConfigOnly, "grelk_backup_config_", "ConfigOnly"},
               {BackupType::PreUpgrade, "grelk_backup_preupgrade_", "PreUpgrade"}};
  for (const auto& c : cases) {
    test::LogCapture logs;
    auto path = create_backup(dir / "src", dir / "out", c.type, false, std::nullopt);
    ASSERT_TRUE(path) << path.error().debug();
    EXPECT_EQ(path->filename().string().rfind(c.prefix, 0), 0u);
    EXPECT_TRUE(logs.has(log::Level::Info, std::string("Creating ") + c.log_name + " backup of " + (dir / "src").string()));
  }
}

TEST(CreateBackup, EmptySourceGivesAValidBackupAndAWarning) {
  TempDir dir;
  test::LogCapture logs;
  auto path = create_backup(dir / "missing", dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_TRUE(logs.has(log::Level::Warn, "Backup of " + (dir / "missing").string() + " archived no files"));
  auto outer = split_tar(gunzip(read_bytes(*path)));
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_NE(as_text(outer[0].content).find("\"files\": {},"), std::string_view::npos);
  EXPECT_EQ(gunzip(outer[1].content), Bytes(1024, 0));

  auto manifest = restore_backup(*path, dir / "restored", std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_TRUE(manifest->files.empty());
  EXPECT_TRUE(logs.has(log::Level::Info, "Restore complete: 0 files restored to " + (dir / "restored").string()));
}

TEST(CreateBackup, RoundTripKeepsContentAndPermissionBits) {
  SourceTree tree;
  auto path = create_backup(tree.src, tree.dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(path);
  const fs::path target = tree.dir / "restored";
  test::LogCapture logs;
  auto manifest = restore_backup(*path, target, std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().debug();
  for (const auto& [key, info] : manifest->files) {
    EXPECT_EQ(read_file(target / key), read_file(tree.src / key)) << key;
    EXPECT_EQ(mode_of(target / key), mode_of(tree.src / key)) << key;
    struct stat st {};
    ASSERT_EQ(::stat((target / key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1) << key;
  }
  EXPECT_FALSE(fs::exists(target / "backups"));
  EXPECT_FALSE(fs::exists(target / "state.json.bak"));
  EXPECT_FALSE(fs::exists(target / "state.lock"));
  EXPECT_FALSE(fs::exists(target / "notes"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Restoring backup from " + path->string()));
  EXPECT_TRUE(logs.has(log::Level::Info, "Backup integrity verified"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Restore complete: 12 files restored to " + target.string()));
  for (const auto& line : logs.lines) EXPECT_NE(line.level, log::Level::Warn) << line.message;
}

// A CA directory is one named after a CA of the state, or holding ca.crt
// or ca.key, and never one of the names the shell keeps for itself; each
// restores.
TEST(CreateBackup, CaDirectoriesAreTheStatesAndThoseHoldingACaFile) {
  SourceTree tree;
  put(tree.src / "tpm-ca" / "blob", "sealed key");            // named by the state only
  put(tree.src / "restore.staging" / "ca.crt", "not a CA's");  // a name of the shell's
  put(tree.src / "backups" / "ca.key", "not a CA's");
  auto path = create_backup(tree.src, tree.dir / "out", BackupType::Full, false, std::nullopt, {"tpm-ca"});
  ASSERT_TRUE(path) << path.error().debug();
  auto outer = split_tar(gunzip(read_bytes(*path)));
  ASSERT_EQ(outer.size(), 2u);
  std::set<std::string> tops;
  for (const auto& m : split_tar(gunzip(outer[1].content))) tops.insert(m.name.substr(0, m.name.find('/')));
  EXPECT_EQ(tops, (std::set<std::string>{"ca", "config.json", "grelk.db", "state.json", "intermediate-0b4d77a1",
                                         "root-3f9a1c2e", "tpm-ca", "certs", "crls", "audit.log"}));
  const fs::path target = tree.dir / "restored";
  auto restored = restore_backup(*path, target, std::nullopt);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(read_file(target / "tpm-ca" / "blob"), "sealed key");
}

TEST(CreateBackup, EncryptedBackupIsAContainer) {
  SourceTree tree;
  auto path = create_backup(tree.src, tree.dir / "out", BackupType::Full, true, "backup pass");
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_TRUE(path->filename().string().ends_with(".enc.tar.gz"));
  EXPECT_EQ(mode_of(*path) & 07777, 0600u);
  const Bytes sealed = read_bytes(*path);
  EXPECT_EQ(as_text(ByteView(sealed).first(11)), "GRELK_ENCV2");
  auto archive = decrypt_data(sealed, "backup pass");
  ASSERT_TRUE(archive);
  auto outer = split_tar(gunzip(archive->view()));
  ASSERT_EQ(outer.size(), 2u);
  auto manifest = manifest_from_json(as_text(outer[0].content));
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->encrypted);

  auto no_pass = restore_backup(*path, tree.dir / "r1", std::nullopt);
  ASSERT_FALSE(no_pass);
  EXPECT_EQ(no_pass.error().message(), "Decryption error: Passphrase required for decryption");
  EXPECT_FALSE(fs::exists(tree.dir / "r1"));

  // Told by its bytes, not by its name.
  const fs::path renamed = tree.dir / "plain-looking.tar.gz";
  fs::copy_file(*path, renamed);
  auto restored = restore_backup(renamed, tree.dir / "r2", "backup pass");
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(read_file(tree.dir / "r2" / "root-3f9a1c2e" / "ca.key"), "root key");
}

TEST(CreateBackup, EncryptionWithoutPassphraseWritesNothing) {
  SourceTree tree;
  const fs::path out = tree.dir / "out";
  auto r = create_backup(tree.src, out, BackupType::Full, true, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Encryption error: Passphrase required for encryption");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));
}

// The names create_backup can choose from now for a few seconds on: the
// backup made next takes one of them.
std::vector<fs::path> names_of_the_next_seconds(const fs::path& out) {
  const std::int64_t now = UtcTime::now().seconds;
  std::vector<fs::path> names;
  for (std::int64_t s = now; s < now + 4; ++s) {
    const core::CivilDateTime c = UtcTime{s, 0}.civil();
    char name[80];
    std::snprintf(name, sizeof name, "grelk_backup_full_%04lld%02u%02u_%02u%02u%02u.tar.gz",
                  static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    names.push_back(out / name);
  }
  return names;
}

TEST(CreateBackup, ASecondBackupInTheSameSecondReplacesTheFirst) {
  SourceTree tree;
  const fs::path out = tree.dir / "out";
  fs::create_directories(out);
  const auto names = names_of_the_next_seconds(out);
  for (const auto& name : names) put(name, "earlier backup", 0644);
  auto r = create_backup(tree.src, out, BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_NE(std::find(names.begin(), names.end(), *r), names.end());
  EXPECT_EQ(mode_of(*r) & 07777, 0600u);
  auto restored = restore_backup(*r, tree.dir / "restored", std::nullopt);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(read_file(tree.dir / "restored" / "root-3f9a1c2e" / "ca.key"), "root key");
  // Nothing else is left in the directory: no temporary file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out)) ++entries;
  EXPECT_EQ(entries, names.size());
}

TEST(CreateBackup, NeverWritesThroughALinkUnderItsName) {
  SourceTree tree;
  const fs::path out = tree.dir / "out";
  fs::create_directories(out);
  put(tree.dir / "precious", "precious", 0644);
  const auto names = names_of_the_next_seconds(out);
  for (const auto& name : names) fs::create_symlink(tree.dir / "precious", name);
  auto r = create_backup(tree.src, out, BackupType::Full, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Permission);
  EXPECT_EQ(read_file(tree.dir / "precious"), "precious");
  EXPECT_EQ(mode_of(tree.dir / "precious") & 07777, 0644u);
  for (const auto& name : names) EXPECT_TRUE(fs::is_symlink(name));
}

TEST(CreateBackup, OutputDirectoriesItMakesAreNeverWritableByOthers) {
  grelk::testing::UmaskGuard no_mask(0);
  SourceTree tree;
  auto r = create_backup(tree.src, tree.dir / "usb" / "backups", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(mode_of(tree.dir / "usb") & 07777, 0755u);
  EXPECT_EQ(mode_of(tree.dir / "usb" / "backups") & 07777, 0755u);
  EXPECT_EQ(mode_of(*r) & 07777, 0600u);
}

TEST(CreateBackup, MemberPathsUpToOneHundredBytes) {
  TempDir dir;
  const fs::path src = dir / "src";
  // "ca/" + 97 bytes = 100 bytes: stored.
  put(src / "ca" / std::string(97, 'k'), "fits");
  auto ok = create_backup(src, dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().debug();
  auto data = split_tar(gunzip(split_tar(gunzip(read_bytes(*ok)))[1].content));
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].name, "ca/" + std::string(97, 'k'));
  EXPECT_EQ(data[0].header[99], 'k');

  put(src / "ca" / std::string(98, 'k'), "too long");
  auto bad = create_backup(src, dir / "out2", BackupType::Full, false, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(fs::is_empty(dir / "out2"));
}

TEST(CreateBackup, LinksInsideAWalkedDirectory) {
  TempDir dir;
  const fs::path src = dir / "src";
  put(dir / "outside.txt", "target bytes");
  put(dir / "outside-dir" / "deep.txt", "deep");
  put(src / "tls" / "real.pem", "real");
  fs::create_symlink(dir / "outside.txt", src / "tls" / "link.pem");
  fs::create_symlink(dir / "outside-dir", src / "tls" / "linked-dir");
  auto path = create_backup(src, dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(path);
  auto manifest = restore_backup(*path, dir / "restored", std::nullopt);
  ASSERT_TRUE(manifest);
  std::set<std::string> keys;
  for (const auto& [key, info] : manifest->files) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"tls/link.pem", "tls/real.pem"}));
  EXPECT_EQ(read_file(dir / "restored" / "tls" / "link.pem"), "target bytes");
  EXPECT_FALSE(fs::is_symlink(dir / "restored" / "tls" / "link.pem"));
}

// A file is archived as it reads to its end, whatever its size said: an
// empty one, one of exactly its size, and one whose size says 0 although it
// holds text (as files under /proc do), reached through a link.
TEST(CreateBackup, EachFileIsArchivedAsItReadsToItsEnd) {
  TempDir dir;
  const fs::path src = dir / "src";
  put(src / "tls" / "empty.pem", "");
  put(src / "tls" / "exact.pem", std::string(1000, 'e'));
  fs::create_symlink("/proc/version", src / "tls" / "proc.txt");
  ASSERT_EQ(fs::file_size("/proc/version"), 0u);
  const std::string proc_text = read_file("/proc/version");
  ASSERT_FALSE(proc_text.empty());

  auto path = create_backup(src, dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(path) << path.error().debug();
  auto manifest = restore_backup(*path, dir / "restored", std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().debug();
  const std::map<std::string, std::string> expected = {
      {"tls/empty.pem", ""}, {"tls/exact.pem", std::string(1000, 'e')}, {"tls/proc.txt", proc_text}};
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(dir / "restored" / name), content);
    ASSERT_TRUE(manifest->files.contains(name));
    EXPECT_EQ(manifest->files.at(name).size, content.size());
    EXPECT_EQ(manifest->files.at(name).checksum, calculate_checksum(as_bytes(content)));
  }
}

TEST(Checksum, IsLowerCaseSha256) {
  EXPECT_EQ(calculate_checksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(calculate_checksum(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace grelk::common
