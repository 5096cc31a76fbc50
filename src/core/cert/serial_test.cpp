/*
 * Tests serial numbers drawn from the system source and from injected fillers, along with the DER
 * content limit that to_der enforces on magnitudes given directly.
 */
#include "core/cert/serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(SerialNumber, RandomIsTwentyPositiveNonZeroBytes) {
  std::set<Bytes> seen;
  for (int i = 0; i < 200; ++i) {
    auto serial = SerialNumber::random();
    ASSERT_TRUE(serial);
    const Bytes& bytes = serial->bytes();
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_LE(bytes[0], 0x7f);
    EXPECT_FALSE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    auto der = serial->to_der();
    ASSERT_TRUE(der);
    // 20 content bytes plus the tag and a one-byte length give at most 22 bytes.
    EXPECT_LE(der->size(), 22u);
    seen.insert(bytes);
  }
  // All 200 draws must differ; the set holds one entry for each distinct value.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SerialNumber, DrawsAreMadePositiveAndNeverZero) {
  struct Case {
    std::uint8_t fill;
    const char* stored;
    const char* der;
  } cases[] = {
      {0x00, "0000000000000000000000000000000000000001", "020101"},
      {0xff, "7fffffffffffffffffffffffffffffffffffffff", "02147fffffffffffffffffffffffffffffffffffffff"},
      {0x80, "0080808080808080808080808080808080808080", "02140080808080808080808080808080808080808080"},
  };
  // Tracing the 0x80 case: the cleared top bit makes the first byte 00. DER drops that zero, then
  // puts a new 00 before the leading 80, which gives 20 content bytes again.
  for (const auto& c : cases) {
    auto serial = SerialNumber::random([&](std::span<std::uint8_t> out) {
      std::fill(out.begin(), out.end(), c.fill);
      return true;
    });
    ASSERT_TRUE(serial);
    EXPECT_EQ(to_hex(serial->bytes()), c.stored);
    EXPECT_EQ(to_hex(*serial->to_der()), c.der);
  }
}

TEST(SerialNumber, FailingSourceGivesNoSerial) {
  auto serial = SerialNumber::random([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.begin() + 7, 0x42);  // partly filled, then the source fails
    return false;
  });
  // The bytes the filler wrote before it failed are discarded along with the draw.
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().kind(), Error::Kind::RandomError);
  // rfind from position 0 matches only at the start, so this checks that the message begins with
  // the random-error prefix.
  EXPECT_EQ(serial.error().message().rfind("Random number generation error: ", 0), 0u);
}

TEST(SerialNumber, IntegerHoldsAtMostTwentyContentBytes) {
  struct Case {
    const char* magnitude;
    const char* der;  // empty: refused
  } cases[] = {
      {"00000102", "02020102"},
      {"80", "02020080"},
      {"7fffffffffffffffffffffffffffffffffffffff", "02147fffffffffffffffffffffffffffffffffffffff"},
      {"0080ffffffffffffffffffffffffffffffffffff", "02140080ffffffffffffffffffffffffffffffffffff"},
      {"80ffffffffffffffffffffffffffffffffffffff", ""},
      {"01ffffffffffffffffffffffffffffffffffffffff", ""},
  };
  // Tracing the cases: 00000102 loses its zeros and becomes 0102, and 80 needs a 00 prefix. 80ff..
  // of 20 bytes would need 21 content bytes, and 01ff.. is already 21, so both are refused.
  for (const auto& c : cases) {
    auto der = SerialNumber(from_hex(c.magnitude)).to_der();
    if (*c.der == '\0') {
      ASSERT_FALSE(der) << c.magnitude;
      EXPECT_EQ(der.error().kind(), Error::Kind::Encoding);
    } else {
      ASSERT_TRUE(der) << c.magnitude;
      EXPECT_EQ(to_hex(*der), c.der);
    }
  }
}

}  // namespace
}  // namespace grelk::core
