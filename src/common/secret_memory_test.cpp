// The plaintext of a backup (state.json and key files, before sealing and
// after opening) must never go back to the heap unwiped. This program
// replaces the C++ allocation functions: while a watch runs, every block
// given back is searched for a marker that only the plaintext holds.
// Allocations inside C libraries (zlib, libarchive, Argon2) are not seen.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "common/backup.h"
#include "common/encryption.h"
#include "core/encoding/hex.h"
#include "testing/testing.h"

namespace {

struct Watch {
  const char* marker = nullptr;
  std::size_t marker_size = 0;
  int blocks_seen = 0;
};
Watch* active_watch = nullptr;

void inspect(void* block) {
  if (active_watch == nullptr || block == nullptr) return;
  if (::memmem(block, malloc_usable_size(block), active_watch->marker, active_watch->marker_size) != nullptr) {
    ++active_watch->blocks_seen;
  }
}

void* allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void release(void* block) {
  inspect(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace grelk::common {
namespace {

namespace fs = std::filesystem;
using grelk::testing::TempDir;

// Counts the released blocks that hold the marker while it lives.
class FreedBlocks {
 public:
  explicit FreedBlocks(const std::string& marker) {
    watch_.marker = marker.data();
    watch_.marker_size = marker.size();
    active_watch = &watch_;
  }
  ~FreedBlocks() { active_watch = nullptr; }
  FreedBlocks(const FreedBlocks&) = delete;
  FreedBlocks& operator=(const FreedBlocks&) = delete;

  int holding_marker() const { return watch_.blocks_seen; }

 private:
  Watch watch_;
};

std::string make_marker() {
  std::uint8_t random[24];
  for (auto& byte : random) byte = static_cast<std::uint8_t>(std::rand());
  return "plaintext-marker-" + hex::encode(random);
}

TEST(SecretMemory, TheWatchSeesAPlainCopyReleased) {
  const std::string marker = make_marker();
  FreedBlocks freed(marker);
  { const Bytes copy(as_bytes(marker).begin(), as_bytes(marker).end()); }
  EXPECT_EQ(freed.holding_marker(), 1);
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

TEST(SecretMemory, BackupAndRestoreLeaveNoPlaintextBehind) {
  const std::string marker = make_marker();
  const std::string state = "{\"key\": \"" + marker + "\"}";
  for (const bool encrypted : {true, false}) {
    TempDir dir;
    grelk::testing::write_file(dir / "state.json", state);
    fs::create_directories(dir / "root-ca");
    grelk::testing::write_file(dir / "root-ca" / "ca.key", state);
    FreedBlocks freed(marker);
    auto backup = create_backup(dir.path(), dir / "backups", BackupType::Full, encrypted, "pass");
    ASSERT_TRUE(backup) << backup.error().debug();
    auto manifest = restore_backup(*backup, dir / "restored", "pass");
    ASSERT_TRUE(manifest) << manifest.error().debug();
    EXPECT_EQ(freed.holding_marker(), 0) << (encrypted ? "encrypted" : "plain");
  }
}

}  // namespace
}  // namespace grelk::common
