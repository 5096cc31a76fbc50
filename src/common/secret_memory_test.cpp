// The plaintext of a backup (state.json and key files, before sealing and
// after opening) must never go back to the heap unwiped, whether C++ or a C
// library (zlib) allocated it: while a watch runs, every block given back is
// searched for a marker that only the plaintext holds.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/archive_reader.h"
#include "common/archive_writer.h"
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
  const SecretString marker = make_marker();
  FreedBlocks freed(marker);
  { const Bytes copy(as_bytes(marker).begin(), as_bytes(marker).end()); }
  EXPECT_EQ(freed.holding_marker(), 1) << "delete";
  // As a C library frees its own blocks.
  void* block = std::malloc(marker.size());
  std::memcpy(block, marker.data(), marker.size());
  std::free(block);
  EXPECT_EQ(freed.holding_marker(), 2) << "free";
}

// A block handed out while the watch lives may lie where an earlier block
// held the marker (a text freed unwiped before the watch began): that is not
// the watched code's doing, and only what is written during the watch counts.
TEST(SecretMemory, TheWatchCountsOnlyWhatIsWrittenWhileItLives) {
  const SecretString marker = make_marker();
  constexpr std::size_t kSize = 8256;  // a multiple of the alignment asked for below
  struct Allocator {
    const char* name;
    void* (*allocate)(std::size_t);
    void (*release)(void*);
  };
  const Allocator allocators[] = {
      {"malloc", [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }},
      {"realloc of nothing", [](std::size_t n) { return std::realloc(nullptr, n); }, [](void* p) { std::free(p); }},
      {"aligned_alloc", [](std::size_t n) { return std::aligned_alloc(64, n); }, [](void* p) { std::free(p); }},
      {"operator new", [](std::size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); }},
  };
  for (const Allocator& allocator : allocators) {
    // Volatile: the optimiser removes neither the stores into a block about
    // to be freed nor a block that is freed unused.
    volatile char* stale = static_cast<char*>(std::malloc(kSize));
    for (std::size_t i = 0; i < marker.size(); ++i) stale[kSize / 2 + i] = marker[i];
    std::free(const_cast<char*>(stale));
    FreedBlocks freed(marker);
    void* volatile block = allocator.allocate(kSize);
    allocator.release(block);
    EXPECT_EQ(freed.holding_marker(), 0) << allocator.name;
  }
}

TEST(SecretMemory, AnOpenedContainerIsWipedWhenReleased) {
  const SecretString marker = make_marker();
  SecretString plain("archive bytes around ");
  plain.append(marker).append(" and after");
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

// A member read whole grows as its bytes arrive, from far below its size
// (its text compresses well): every block given up on growing is wiped, as
// is the last.
TEST(SecretMemory, AMemberReadWholeIsWipedAsItsBufferGrows) {
  const SecretString marker = make_marker();
  SecretString content(marker);
  for (int i = 0; content.size() < (4u << 20); ++i) content.append(std::to_string(i % 1000)).append(",");
  auto writer = TarGzWriter::create();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append_file("state.json", 0100600, as_bytes(content)));
  auto archive = writer->finish();
  ASSERT_TRUE(archive);
  ASSERT_LT(archive->size(), content.size() / 4);
  FreedBlocks freed(marker);
  {
    auto reader = TarGzReader::open(archive->view());
    ASSERT_TRUE(reader);
    TarMember member;
    ASSERT_TRUE(reader->next(member).value());
    auto whole = reader->read_data();
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_TRUE(as_text(whole->view()) == std::string_view(content));
  }
  EXPECT_EQ(freed.holding_marker(), 0);
}

// A state directory whose state file and keys hold the marker, among
// enough other bytes that the compressor's window and the reader's buffers
// are all in use. Every text that holds the marker is wiped when released.
void write_state(const fs::path& dir, const SecretString& marker) {
  std::string filler;
  for (int i = 0; filler.size() < 200000; ++i) filler += std::to_string(i * 7919) + ",";
  SecretString key("-----BEGIN PRIVATE KEY-----\\n");
  key.append(marker).append("\\n-----END PRIVATE KEY-----");
  SecretString state("{\"key\": \"");
  state.append(key).append("\", \"filler\": \"").append(filler).append("\"}");
  grelk::testing::write_file(dir / "state.json", state);
  fs::create_directories(dir / "root-ca");
  SecretString ca_key(filler);
  ca_key.append(key).append(filler);
  grelk::testing::write_file(dir / "root-ca" / "ca.key", ca_key);
  fs::create_directories(dir / "certs" / "01");
  grelk::testing::write_file(dir / "certs" / "01" / "cert.key", key);
}

TEST(SecretMemory, BackupCreateAndRestoreLeaveNoPlaintextBehind) {
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const SecretString marker = make_marker();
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
