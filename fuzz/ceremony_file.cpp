// A key-ceremony file. A file that reads must write back to bytes that read
// as the same file.

#include "ceremony/format.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = ceremony::CeremonyFile::from_bytes(fuzz::bytes_of(data, size));
  if (!file) return 0;
  auto written = file->to_bytes();
  if (!written) return 0;
  auto again = ceremony::CeremonyFile::from_bytes(*written);
  if (!again) fuzz::fail("a written ceremony file does not read back: " + again.error().message());
  if (!(*again == *file)) fuzz::fail("a written ceremony file reads back differently");
  return 0;
}
