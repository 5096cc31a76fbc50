// The plaintext of a backup (state.json and key files, before sealing and
// after opening) must never go back to the heap unwiped, whether C++ or a C
// library (zlib) allocated it: while a watch runs, every block given back is
// searched for a marker that only the plaintext holds.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/backup.h"
#include "common/encryption.h"
#include "testing/freed_blocks.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::FreedBlocks;
using grelk::testing::make_marker;
using grelk::testing::TempDir;

TEST(SecretMemory, TheWatchSeesAPlainCopyReleased) {
  const std::string marker = make_marker();
  FreedBlocks freed(marker);
  { const Bytes copy(as_bytes(marker).begin(), as_bytes(marker).end()); }
  EXPECT_EQ(freed.holding_marker(), 1) << "delete";
  // As a C library frees its own blocks.
  void* block = std::malloc(marker.size());
  std::memcpy(block, marker.data(), marker.size());
  std::free(block);
  EXPECT_EQ(freed.holding_marker(), 2) << "free";
}

TEST(SecretMemory, AnOpenedContainerIsWipedWhenReleased) {
  const std::string marker = make_marker();
  const std::string plain = "archive bytes around " + marker + " and after";
  auto sealed = encrypt_data(as_bytes(plain), "pass");
  ASSERT_TRUE(sealed);
  FreedBlocks freed(marker);
  {
    auto opened = decrypt_data(*sealed, "pass");
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(as_text(opened->view()), plain);
  }
  EXPECT_EQ(freed.holding_marker(), 0);
}

// A state directory whose state file and keys hold the marker, among
// enough other bytes that the compressor's window and the reader's buffers
// are all in use.
void write_state(const fs::path& dir, const std::string& marker) {
  std::string filler;
  for (int i = 0; filler.size() < 200000; ++i) filler += std::to_string(i * 7919) + ",";
  const std::string key = "-----BEGIN PRIVATE KEY-----\\n" + marker + "\\n-----END PRIVATE KEY-----";
  grelk::testing::write_file(dir / "state.json", "{\"key\": \"" + key + "\", \"filler\": \"" + filler + "\"}");
  fs::create_directories(dir / "root-ca");
  grelk::testing::write_file(dir / "root-ca" / "ca.key", filler + key + filler);
  fs::create_directories(dir / "certs" / "01");
  grelk::testing::write_file(dir / "certs" / "01" / "cert.key", key);
}

TEST(SecretMemory, BackupCreateAndRestoreLeaveNoPlaintextBehind) {
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string marker = make_marker();
    TempDir dir;
    write_state(dir.path(), marker);
    fs::path backup;
    {
      FreedBlocks freed(marker);
      auto created = create_backup(dir.path(), dir / "backups", BackupType::Full, encrypted, "pass");
      ASSERT_TRUE(created) << created.error().debug();
      backup = *created;
      EXPECT_EQ(freed.holding_marker(), 0) << "backup create";
    }
    {
      FreedBlocks freed(marker);
      auto manifest = restore_backup(backup, dir / "restored", "pass");
      ASSERT_TRUE(manifest) << manifest.error().debug();
      EXPECT_EQ(freed.holding_marker(), 0) << "backup restore";
    }
    EXPECT_EQ(grelk::testing::read_file(dir / "restored" / "certs" / "01" / "cert.key"),
              grelk::testing::read_file(dir / "certs" / "01" / "cert.key"));
  }
}

}  // namespace
}  // namespace grelk::common
