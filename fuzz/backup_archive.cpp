// The gzip-compressed tar streams of a backup (the backup file and its
// data.tar.gz), read member by member as restore reads them.

#include "common/archive_reader.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = common::TarGzReader::open(fuzz::bytes_of(data, size));
  if (!reader) return 0;
  common::TarMember member;
  while (true) {
    auto more = reader->next(member);
    if (!more || !*more) break;
    auto content = reader->read_data();
    if (!content) break;
    if (member.type == common::TarMember::Type::File && content->size() != member.size) {
      fuzz::fail("a member's content is not as long as its header says");
    }
  }
  return 0;
}
