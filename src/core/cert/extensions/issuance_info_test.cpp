/*
 * Tests issued_at_text's choice of 0, 3, 6 or 9 fraction digits. The tests check the exact DER of
 * the JSON record with short and long UTF8String lengths and JSON escaping of the CA id. They also
 * check that UTF-8 text passes through unescaped, that invalid UTF-8 becomes an Encoding error,
 * and that two records made for one CA differ only in the time.
 */
#include "core/cert/extensions/issuance_info.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using namespace std::chrono;
using grelk::testing::to_hex;

// 2030-01-02T03:04:05 UTC with a zero fraction, the base for the cases below.
const sys_time<nanoseconds> kTime = sys_days{year{2030} / 1 / 2} + 3h + 4min + 5s;

// 500us needs six digits because three would lose it. 1ns and 999999999ns need all nine. A zero
// fraction drops the dot entirely.
TEST(GrelkIssuanceInfo, IssuedAtText) {
  struct Case {
    sys_time<nanoseconds> time;
    const char* text;
  } cases[] = {
      {kTime, "2030-01-02T03:04:05+00:00"},
      {kTime + 120ms, "2030-01-02T03:04:05.120+00:00"},
      {kTime + 500us, "2030-01-02T03:04:05.000500+00:00"},
      {kTime + 123456us, "2030-01-02T03:04:05.123456+00:00"},
      {kTime + 1ns, "2030-01-02T03:04:05.000000001+00:00"},
      {kTime + 999999999ns, "2030-01-02T03:04:05.999999999+00:00"},
      {sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59+00:00"},
      {sys_days{year{2050} / 2 / 28} + 10ms, "2050-02-28T00:00:00.010+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(issued_at_text(c.time), c.text);
}

TEST(GrelkIssuanceInfo, CompactJsonInKeyOrder) {
  auto info = GrelkIssuanceInfo::create_at("root", kTime);
  EXPECT_EQ(info.software, "GRELK");
  EXPECT_EQ(info.version, "0.3.0-beta.9");
  // Only the length of the build constant is pinned, so the test does not repeat its text.
  EXPECT_EQ(info.build.size(), 13u);
  EXPECT_EQ(info.ca_id, "root");
  auto der = info.to_der();
  ASSERT_TRUE(der);
  std::string json =
      R"({"software":"GRELK","version":"0.3.0-beta.9","build":"release-0.3.0",)"
      R"("issued_at":"2030-01-02T03:04:05+00:00","ca_id":"root"})";
  // 124 = 0x7c is below 128, so the header is the short form 0c 7c.
  ASSERT_EQ(json.size(), 124u);
  EXPECT_EQ(to_hex(*der), "0c7c" + to_hex(as_bytes(json)));
}

TEST(GrelkIssuanceInfo, EscapedCaIdAndLongForm) {
  auto der = GrelkIssuanceInfo::create_at("a\"b\x01" "c", kTime + 120ms).to_der();
  ASSERT_TRUE(der);
  std::string json =
      R"({"software":"GRELK","version":"0.3.0-beta.9","build":"release-0.3.0",)"
      R"("issued_at":"2030-01-02T03:04:05.120+00:00","ca_id":"a\"b\u0001c"})";
  ASSERT_EQ(json.size(), 135u);  // the length counts the escaped text
  EXPECT_EQ(to_hex(*der), "0c8187" + to_hex(as_bytes(json)));
}

TEST(GrelkIssuanceInfo, NonAsciiIsWrittenAsUtf8) {
  auto der = GrelkIssuanceInfo::create_at("M\xC3\xBCnchen", kTime).to_der();
  ASSERT_TRUE(der);
  std::string text = to_hex(*der);
  EXPECT_NE(text.find(to_hex(as_bytes("\"ca_id\":\"M\xC3\xBCnchen\"}"))), std::string::npos);
}

TEST(GrelkIssuanceInfo, InvalidUtf8IsAnEncodingError) {
  // 0xFF never occurs in valid UTF-8, so the JSON dump throws.
  auto der = GrelkIssuanceInfo::create_at("bad\xFF", kTime).to_der();
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error().kind(), Error::Kind::Encoding);
  EXPECT_TRUE(der.error().text().starts_with("JSON: ")) << der.error().text();
}

TEST(GrelkIssuanceInfo, RecordsForTheSameCaDifferOnlyInTime) {
  auto first = GrelkIssuanceInfo::create("root-ca");
  auto second = GrelkIssuanceInfo::create("root-ca");
  EXPECT_EQ(first.software, second.software);
  EXPECT_EQ(first.version, second.version);
  EXPECT_EQ(first.build, second.build);
  EXPECT_EQ(first.ca_id, second.ca_id);
  EXPECT_TRUE(first.issued_at.ends_with("+00:00")) << first.issued_at;
  // The fraction length varies between records, so only the first 19 characters (date and time to
  // the second) compare in time order as text.
  EXPECT_LE(first.issued_at.substr(0, 19), second.issued_at.substr(0, 19));
}

}  // namespace
}  // namespace grelk::core
