#include "core/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace grelk {
namespace {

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

}  // namespace
}  // namespace grelk
