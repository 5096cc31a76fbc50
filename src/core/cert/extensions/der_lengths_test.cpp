/*
 * Tests the shared length writers and the unsigned INTEGER writer against hex tables. Each length
 * case goes through all three length functions, and all three must give the same minimal
 * definite-length octets.
 */
#include "core/cert/extensions/der_lengths.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(DerLengths, AllThreeFormsWriteMinimalDefiniteLengths) {
  struct Case {
    std::size_t length;
    const char* hex;
  } cases[] = {
      {0, "00"},         {127, "7f"},         {128, "8180"},     {200, "81c8"},
      {255, "81ff"},     {256, "820100"},     {300, "82012c"},   {65535, "82ffff"},
      // Past the natural range of a form: still the long form, never a
      // truncated length.
      {65536, "83010000"}, {0x100000000ull, "850100000000"},
  };
  // For example, 300 = 0x012c needs two bytes, so it is written as 0x82 followed by 01 2c.
  for (const auto& c : cases) {
    for (auto encode : {&encode_der_length, &encode_length, &encode_ia5_length}) {
      // Starting the buffer with 0xee shows that the writers append to what it already holds.
      Bytes out{0xee};  // appends, keeps what is there
      encode(out, c.length);
      EXPECT_EQ(to_hex(out), "ee" + std::string(c.hex)) << c.length;
    }
  }
}

TEST(DerLengths, UnsignedIntegerContent) {
  struct Case {
    std::uint32_t value;
    const char* hex;
  } cases[] = {
      {0, "0100"},           {1, "0101"},           {0x7f, "017f"},           {0x80, "020080"},
      {0xff, "0200ff"},      {0x100, "020100"},     {0x7fff, "027fff"},       {0x8000, "03008000"},
      {0x12345678, "0412345678"}, {0x80000000, "050080000000"}, {0xffffffff, "0500ffffffff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    // Take 0x8000: the leading zero bytes are skipped down to 80 00. The set top bit then brings
    // one zero byte back, giving length 3 and content 00 80 00.
    encode_der_uint(out, c.value);
    EXPECT_EQ(to_hex(out), to_hex(from_hex(c.hex))) << c.value;
  }
}

}  // namespace
}  // namespace grelk::core
