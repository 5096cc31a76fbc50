// The manifest.json of a backup. A manifest that reads must write back to a
// text that reads as the same manifest.

#include "common/manifest.h"
#include "fuzz/support.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = common::manifest_from_json(fuzz::text_of(data, size));
  if (!manifest) return 0;
  auto written = common::manifest_to_json(*manifest);
  if (!written) return 0;
  auto again = common::manifest_from_json(*written);
  if (!again) fuzz::fail("a written manifest does not read back: " + again.error().message());
  if (!(*again == *manifest)) fuzz::fail("a written manifest reads back differently");
  return 0;
}
