// The gzip-compressed tar streams of a backup (the backup file and its
// data.tar.gz), read member by member as restore reads them: once checking
// every header without the contents, once reading every content, and once
// read ahead on a second thread within a budget of content bytes.

#include "common/archive_reader.h"
#include "fuzz/support.h"

using namespace grelk;

namespace {

void read_members(const std::uint8_t* data, std::size_t size, bool contents) {
  auto reader = common::TarGzReader::open(fuzz::bytes_of(data, size));
  if (!reader) return;
  common::TarMember member;
  while (true) {
    auto more = reader->next(member);
    if (!more || !*more) break;
    if (!contents) continue;
    auto content = reader->read_data();
    if (!content) break;
    if (member.type == common::TarMember::Type::File && content->size() != member.size) {
      fuzz::fail("a member's content is not as long as its header says");
    }
  }
}

void read_ahead(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kBudget = 1 << 20;
  auto reader = common::TarGzReader::open(fuzz::bytes_of(data, size));
  if (!reader) return;
  common::TarGzReadAhead ahead(std::move(*reader), kBudget);
  common::TarGzReadAhead::Item item;
  std::uint64_t read = 0;
  for (;;) {
    auto more = ahead.next(item);
    if (!more || !*more) break;
    if (item.content_error) continue;
    read += item.content.size();
    if (item.member.type == common::TarMember::Type::File && item.content_read &&
        item.content.size() != item.member.size) {
      fuzz::fail("a member read ahead is not as long as its header says");
    }
  }
  if (read > kBudget) fuzz::fail("contents read ahead beyond the budget");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_members(data, size, false);
  read_members(data, size, true);
  read_ahead(data, size);
  return 0;
}
