// The gzip-compressed tar streams of a backup (the backup file and its
// data.tar.gz), read member by member as restore reads them: once checking
// every header without the contents, once reading every content whole, and
// once inflated ahead on a second thread with each content read piece by
// piece, as restore stages it. Every name is split as restore splits it.

#include "common/archive_reader.h"
#include "common/member_path.h"
#include "fuzz/support.h"

using namespace grelk;

namespace {

// What restore would hand the file system: never a NUL, a "/", "." or ".."
// inside a component, nor an empty one.
void check_components(const std::string& path) {
  const auto parts = common::member_path_components(path);
  if (!parts) return;
  for (const auto& part : *parts) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
        part.find('/') != std::string::npos) {
      fuzz::fail("a member name splits into a component the file system would read otherwise");
    }
  }
}

void read_members(const std::uint8_t* data, std::size_t size, bool contents) {
  auto reader = common::TarGzReader::open(fuzz::bytes_of(data, size));
  if (!reader) return;
  common::TarMember member;
  while (true) {
    auto more = reader->next(member);
    if (!more || !*more) break;
    check_components(member.path);
    if (!contents) continue;
    auto content = reader->read_data();
    if (!content) break;
    if (member.type == common::TarMember::Type::File && content->size() != member.size) {
      fuzz::fail("a member's content is not as long as its header says");
    }
  }
}

void read_in_pieces(const std::uint8_t* data, std::size_t size) {
  auto reader = common::TarGzReader::open(fuzz::bytes_of(data, size), common::Inflation::Ahead);
  if (!reader) return;
  common::TarMember member;
  for (;;) {
    auto more = reader->next(member);
    if (!more || !*more) return;
    std::uint64_t read = 0;
    for (;;) {
      auto piece = reader->read_piece();
      if (!piece) return;
      if (piece->empty()) break;
      read += piece->size();
    }
    if (member.type == common::TarMember::Type::File && read != member.size) {
      fuzz::fail("a member read in pieces is not as long as its header says");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_members(data, size, false);
  read_members(data, size, true);
  read_in_pieces(data, size);
  return 0;
}
