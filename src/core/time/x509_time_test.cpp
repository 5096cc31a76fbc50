/*
 * Checks the DER bytes from both encoders for years at the 1950 and 2050 boundaries and at the
 * limits 0 and 9999. It also checks that years just past those limits fail with an Encoding error.
 */
#include "core/time/x509_time.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::to_hex;

// Time-of-day fields default to midnight.
UtcDateTime at(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
               std::uint32_t ns = 0) {
  return UtcDateTime::from_civil({y, mo, d, h, mi, s, ns}).value();
}

TEST(X509Time, UtcTimeFrom1950Through2049GeneralizedTimeOtherwise) {
  struct Case {
    UtcDateTime time;
    const char* utc_or_generalized;
    const char* generalized;
  } cases[] = {
      // The fraction is cut, never carried into the next second.
      {at(2049, 12, 31, 23, 59, 59, 999'999'999), "170d3439313233313233353935395a",
       "180f32303439313233313233353935395a"},
      {at(2050, 1, 1), "180f32303530303130313030303030305a", "180f32303530303130313030303030305a"},
      {at(1950, 1, 1), "170d3530303130313030303030305a", "180f31393530303130313030303030305a"},
      // Two digits would read as 2049: a four-digit year.
      {at(1949, 12, 31, 23, 59, 59), "180f31393439313233313233353935395a", "180f31393439313233313233353935395a"},
      {at(1970, 1, 1), "170d3730303130313030303030305a", "180f31393730303130313030303030305a"},
      {at(0, 1, 1), "180f30303030303130313030303030305a", "180f30303030303130313030303030305a"},
      {at(9999, 12, 31, 23, 59, 59), "180f39393939313233313233353935395a", "180f39393939313233313233353935395a"},
  };
  // Each case compares x509_time with the first string and generalized_time with the second.
  // Outside 1950 to 2049 the two strings are equal, because both encoders then choose
  // GeneralizedTime.
  for (const auto& c : cases) {
    auto time = x509_time(c.time);
    ASSERT_TRUE(time) << c.utc_or_generalized;
    EXPECT_EQ(to_hex(time->der()), c.utc_or_generalized);
    auto generalized = generalized_time(c.time);
    ASSERT_TRUE(generalized) << c.generalized;
    EXPECT_EQ(to_hex(generalized->der()), c.generalized);
  }
}

TEST(X509Time, YearsNoTimeCanHoldAreRefused) {
  // Each instant lies just outside 0 to 9999: the first instant of year 10000, and one second
  // before year 0.
  for (const UtcDateTime& time : {at(10000, 1, 1), at(-1, 12, 31, 23, 59, 59)}) {
    // Both encoders share time_of, so they must refuse in the same way.
    for (auto encode : {&x509_time, &generalized_time}) {
      auto encoded = encode(time);
      ASSERT_FALSE(encoded) << time.seconds;
      EXPECT_EQ(encoded.error().kind(), Error::Kind::Encoding);
      EXPECT_TRUE(encoded.error().text().starts_with("DateTime: ")) << encoded.error().text();
    }
  }
}

}  // namespace
}  // namespace grelk::core
