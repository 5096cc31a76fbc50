#include "core/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/huge_pages.h"
#include "testing/freed_blocks.h"

namespace grelk {
namespace {

using testing::FreedBlocks;
using testing::make_marker;

// True when the text lies inside the object itself (the string's small buffer),
// where the allocator never sees it and so never wipes it.
bool held_in_object(const SecretString& s) {
  const auto* object = reinterpret_cast<const char*>(&s);
  return s.data() >= object && s.data() < object + sizeof(SecretString);
}

TEST(SecretString, ShortTextsLiveOnTheHeap) {
  const std::string_view password = "hunter2";
  SecretString typed;
  for (char c : password) typed.push_back(c);
  SecretString from_view(password);
  SecretString from_range(password.begin(), password.end());
  SecretString from_literal = "pw";
  SecretString copy(from_literal);
  SecretString assigned;
  assigned = copy;
  SecretString moved(std::move(typed));
  for (const SecretString* s : {&from_view, &from_range, &from_literal, &copy, &assigned, &moved}) {
    EXPECT_FALSE(held_in_object(*s)) << std::string_view(*s);
  }
  EXPECT_EQ(std::string_view(moved), password);
  EXPECT_EQ(from_range, from_view);
}

TEST(SecretString, TextLeftInsideTheObjectIsWipedWhenItDies) {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* s = new (storage) SecretString("a text longer than the small buffer");
  // A moved-from string falls back to its small buffer; a short text put
  // there must not outlive the object.
  SecretString taken(std::move(*s));
  *s = "hunter2";
  ASSERT_TRUE(held_in_object(*s));
  s->~SecretString();
  const std::string_view left(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(left.find("hunter2"), std::string_view::npos);
}

// The VmFlags line of the mapping in /proc/self/smaps that holds `address`.
std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      inside = at >= begin && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

// A block of a huge page or more (a whole archive, a state.json read whole)
// starts on a huge page and is advised as such before it is touched, so
// that filling it faults once per 2 MiB, not once per 4 KiB; it is wiped
// when released as every other block is, by the size it was asked for.
TEST(SecretBytes, ALargeBlockLiesOnAdvisedHugePagesAndIsWipedWhenReleased) {
  const SecretString marker = make_marker();
  FreedBlocks freed(marker);
  for (const std::size_t size : {core::kHugePageSize, core::kHugePageSize + 1, 3 * core::kHugePageSize}) {
    SCOPED_TRACE(size);
    {
      SecretBytes large(size);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % core::kHugePageSize, 0u);
      EXPECT_NE(vm_flags_at(large.data()).find(" hg"), std::string::npos) << vm_flags_at(large.data());
      std::memcpy(large.data() + size - marker.size(), marker.data(), marker.size());
      // Grown, it moves to a block of its own kind; the old one is wiped.
      large.append(as_bytes(std::string_view(marker)));
      std::memcpy(large.data(), marker.data(), marker.size());
    }
    EXPECT_EQ(freed.holding_marker(), 0);
  }
}

}  // namespace
}  // namespace grelk
