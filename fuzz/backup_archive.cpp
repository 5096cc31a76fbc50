// The gzip-compressed tar streams of a backup (the backup file and its
// data.tar.gz), read member by member as restore reads them: once checking
// every header without the contents, once reading every content.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_members(data, size, false);
  read_members(data, size, true);
  return 0;
}
