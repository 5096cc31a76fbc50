#include "core/json_huge_pages.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace grelk::core {
namespace {

// The VmFlags of the mapping of /proc/self/smaps that holds `address`.
std::string vm_flags_at(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= wanted && wanted < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// Once installed, a parser that reads a document above the threshold holds
// its index in memory asked for huge pages; a small document's is left alone.
TEST(JsonHugePages, TheIndexOfALargeDocumentIsAskedForHugePages) {
  use_huge_pages_for_json_indexes();
  struct Case {
    std::size_t members;
    bool advised;
  };
  for (const Case c : {Case{std::size_t{1} << 22, true}, Case{1000, false}}) {
    std::string text = "[";
    for (std::size_t i = 0; i < c.members; ++i) text += i == 0 ? "1" : ",1";
    text += "]";
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(simdjson::padded_string(text)).get(root), simdjson::SUCCESS);
    ASSERT_TRUE(parser.implementation && parser.implementation->structural_indexes);
    // The index's first huge page: the advice covers the whole ones within it.
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(parser.implementation->structural_indexes.get());
    const void* inside = reinterpret_cast<const void*>(((first + kHugePage - 1) & ~(kHugePage - 1)) + 1);
    const std::string flags = vm_flags_at(c.advised ? inside : parser.implementation->structural_indexes.get());
    ASSERT_FALSE(flags.empty()) << text.size();
    EXPECT_EQ(flags.find(" hg") != std::string::npos, c.advised) << text.size() << ": " << flags;
  }
}

}  // namespace
}  // namespace grelk::core
