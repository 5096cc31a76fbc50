// test-labels: interop
// Backups read by tools nobody here wrote: GNU tar, sha256sum, and python3
// with argon2-cffi and python3-cryptography for the encrypted form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/backup.h"
#include "core/encoding/hex.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;
using grelk::testing::run;

void put(const fs::path& path, std::string_view content, unsigned mode) {
  fs::create_directories(path.parent_path());
  grelk::testing::write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct Source {
  TempDir dir;
  fs::path src = dir / "state";
  Source() {
    put(src / "state.json", "{\"cas\": {}, \"certificates\": {}, \"crls\": {}}", 0644);
    put(src / "root-3f9a1c2e" / "ca.key", "-----BEGIN PRIVATE KEY-----\n", 0600);
    put(src / "config.json", std::string(3000, 'c'), 0640);
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(BackupInterop, GnuTarListsBothArchivesAndTheChecksumMatches) {
  Source s;
  auto path = create_backup(s.src, s.dir / "out", BackupType::Full, false, std::nullopt);
  ASSERT_TRUE(path) << path.error().debug();

  auto listing = run({"tar", "-tvzf", path->string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.err, "");
  auto outer = lines(listing.out);
  ASSERT_EQ(outer.size(), 2u) << listing.out;
  EXPECT_EQ(outer[0].rfind("-rw-r--r-- 0/0", 0), 0u) << outer[0];
  EXPECT_TRUE(outer[0].ends_with("1970-01-01 00:00 manifest.json")) << outer[0];
  EXPECT_TRUE(outer[1].ends_with("1970-01-01 00:00 data.tar.gz")) << outer[1];

  const fs::path unpacked = s.dir / "unpacked";
  fs::create_directories(unpacked);
  auto x = run({"tar", "-xzf", path->string(), "-C", unpacked.string()});
  ASSERT_EQ(x.status, 0) << x.err;
  auto manifest = manifest_from_json(grelk::testing::read_file(unpacked / "manifest.json"));
  ASSERT_TRUE(manifest);
  auto sum = run({"sha256sum", (unpacked / "data.tar.gz").string()});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(sum.out.substr(0, 64), manifest->checksum);

  auto inner = run({"tar", "-tvzf", (unpacked / "data.tar.gz").string()});
  ASSERT_EQ(inner.status, 0) << inner.err;
  EXPECT_EQ(inner.err, "");
  auto members = lines(inner.out);
  ASSERT_EQ(members.size(), 3u) << inner.out;
  EXPECT_EQ(members[0].rfind("-rw-r----- 0/0            3000 1970-01-01 00:00 config.json", 0), 0u) << members[0];
  EXPECT_EQ(members[1].rfind("-rw-r--r-- 0/0", 0), 0u) << members[1];
  EXPECT_TRUE(members[1].ends_with(" state.json"));
  EXPECT_EQ(members[2].rfind("-rw------- 0/0", 0), 0u) << members[2];
  EXPECT_TRUE(members[2].ends_with(" root-3f9a1c2e/ca.key"));

  // GNU tar reads the data back byte for byte.
  const fs::path files = s.dir / "files";
  fs::create_directories(files);
  ASSERT_EQ(run({"tar", "-xzf", (unpacked / "data.tar.gz").string(), "-C", files.string()}).status, 0);
  EXPECT_EQ(grelk::testing::read_file(files / "config.json"), std::string(3000, 'c'));
}

// Decrypts the container, then opens the archive inside with tarfile.
constexpr const char* kOpenEncrypted = R"(
import sys, io, json, hashlib, tarfile
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], "rb").read()
assert data[:11] == b"GRELK_ENCV2"
key = hash_secret_raw(sys.argv[2].encode(), data[11:27], time_cost=3, memory_cost=65536, parallelism=4,
                      hash_len=32, type=Type.ID, version=19)
archive = AESGCM(key).decrypt(data[27:39], data[39:], None)
with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as outer:
    names = outer.getnames()
    manifest = json.load(outer.extractfile("manifest.json"))
    inner = outer.extractfile("data.tar.gz").read()
assert names == ["manifest.json", "data.tar.gz"], names
assert hashlib.sha256(inner).hexdigest() == manifest["checksum"]
assert manifest["encrypted"] is True
with tarfile.open(fileobj=io.BytesIO(inner), mode="r:gz") as data_tar:
    for m in data_tar.getmembers():
        body = data_tar.extractfile(m).read()
        info = manifest["files"][m.name]
        assert hashlib.sha256(body).hexdigest() == info["checksum"], m.name
        print(m.name, oct(m.mode), info["mode"], info["sensitive"])
)";

TEST(BackupInterop, EncryptedBackupOpensWithAnIndependentDecryptor) {
  Source s;
  auto path = create_backup(s.src, s.dir / "out", BackupType::CaOnly, true, "correct horse");
  ASSERT_TRUE(path) << path.error().debug();
  auto r = run({"/usr/bin/python3", "-c", kOpenEncrypted, path->string(), "correct horse"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "config.json 0o100640 33184 False\n"
            "state.json 0o100644 33188 True\n"
            "root-3f9a1c2e/ca.key 0o100600 33152 True\n");
}

}  // namespace
}  // namespace grelk::common
