// test-labels: unit threads
#include "common/archive_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace grelk::common {
namespace {

Bytes joined(const std::vector<SecretBytes>& pieces) {
  Bytes all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.view().begin(), piece.view().end());
  return all;
}

struct Member {
  std::string path;
  Bytes content;
  // Filled in place through room() of this many bytes more than it holds
  // (a file read with room to see it grow); copied in with append_file
  // when negative.
  long spare;
};

// Content without zero bytes, so that a padding not cleared shows.
Bytes content_of(std::size_t size, std::mt19937& random) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(1 + random() % 255);
  return bytes;
}

// The compressing thread and the batches it is fed in change nothing in
// the archive: byte for byte what the plain writer makes of the same
// members, whatever their sizes against the blocks and the batches.
TEST(OverlappedTarGzWriter, WritesWhatThePlainWriterWrites) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::mt19937 random(5);
  std::vector<Member> members;
  int n = 0;
  auto add = [&](std::size_t size, long spare) {
    members.push_back({"m/" + std::to_string(n++), content_of(size, random), spare});
  };
  for (const std::size_t size : {0ul, 1ul, 511ul, 512ul, 513ul}) {
    add(size, 1);
    add(size, -1);
  }
  add(kMiB - 1024, 1);    // ends where a batch ends
  add(kMiB - 512, -1);    // a batch to itself
  add(kMiB, 1);           // larger than a batch
  add(3 * kMiB + 7, 0);   // exactly its room
  // Enough small members that batches are used again, holding the bytes
  // of earlier members where the next ones' padding goes.
  for (int i = 0; i < 6000; ++i) add(300 + random() % 1500, i % 3 == 0 ? -1 : 1 + random() % 3000);

  auto plain = TarGzWriter::create();
  ASSERT_TRUE(plain);
  auto overlapped = OverlappedTarGzWriter::create();
  ASSERT_TRUE(overlapped);
  for (const Member& m : members) {
    ASSERT_TRUE(plain->append_file(m.path, 0100600, m.content));
    if (m.spare < 0) {
      ASSERT_TRUE((*overlapped)->append_file(m.path, 0100600, m.content));
      continue;
    }
    auto room = (*overlapped)->room(m.content.size() + static_cast<std::size_t>(m.spare));
    ASSERT_TRUE(room);
    ASSERT_EQ(room->size(), m.content.size() + static_cast<std::size_t>(m.spare));
    if (!m.content.empty()) std::memcpy(room->data(), m.content.data(), m.content.size());
    ASSERT_TRUE((*overlapped)->commit(m.path, 0100600, m.content.size()));
  }
  const auto expected = plain->finish();
  ASSERT_TRUE(expected);
  const auto made = (*overlapped)->finish_in_pieces();
  ASSERT_TRUE(made);
  EXPECT_TRUE(joined(*made) == test::plain_copy(*expected));
}

// A member refused (a name that cannot be stored, more bytes than its room)
// leaves the writer in use; the archive holds the other members.
TEST(OverlappedTarGzWriter, ARefusedMemberIsLeftOut) {
  auto plain = TarGzWriter::create();
  auto overlapped = OverlappedTarGzWriter::create();
  ASSERT_TRUE(plain && overlapped);
  const Bytes content(700, 'k');
  ASSERT_TRUE(plain->append_file("kept", 0100644, content));
  auto room = (*overlapped)->room(10);
  ASSERT_TRUE(room);
  EXPECT_FALSE((*overlapped)->commit("too-long", 0100644, 11));
  EXPECT_FALSE((*overlapped)->append_file(std::string(101, 'n'), 0100644, content));
  EXPECT_FALSE((*overlapped)->append_file("../up", 0100644, content));
  ASSERT_TRUE((*overlapped)->append_file("kept", 0100644, content));
  const auto expected = plain->finish();
  const auto made = (*overlapped)->finish_in_pieces();
  ASSERT_TRUE(expected && made);
  EXPECT_TRUE(joined(*made) == test::plain_copy(*expected));
}

}  // namespace
}  // namespace grelk::common
