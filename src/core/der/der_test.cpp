/*
 * Checks the DER writer against hand-encoded hex, reads each written value back, and checks the
 * reader's error kinds and the byte offsets it reports, including offsets shifted by a base.
 */
#include <gtest/gtest.h>

#include "core/der/reader.h"
#include "core/der/writer.h"
#include "testing/testing.h"

namespace grelk::der {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

TEST(DerWriter, Lengths) {
  struct Case {
    std::size_t length;
    const char* hex;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {65536, "83010000"}};
  for (const auto& c : cases) {
    Bytes out;
    // 128 needs the long form: 0x81 says one length byte follows, giving "8180"; 65536 = 0x010000
    // takes three, giving "83010000".
    append_length(out, c.length);
    EXPECT_EQ(to_hex(out), c.hex) << c.length;
    EXPECT_EQ(out.size(), length_of_length(c.length));
  }
}

TEST(DerWriter, Integers) {
  struct Case {
    const char* magnitude;
    const char* hex;
  } cases[] = {{"", "020100"}, {"00", "020100"}, {"0000", "020100"}, {"7f", "02017f"},
               {"80", "02020080"}, {"000080", "02020080"}, {"0102", "02020102"}};
  // integer_unsigned drops leading zeros, keeps a single 00 for zero or empty input, and puts 00
  // before a byte with its top bit set, so "80" becomes content 0080.
  for (const auto& c : cases) EXPECT_EQ(to_hex(integer_unsigned(from_hex(c.magnitude))), c.hex) << c.magnitude;
  struct Signed {
    std::int64_t value;
    const char* hex;
  } signed_cases[] = {{0, "020100"}, {1, "020101"}, {127, "02017f"}, {128, "02020080"},
                      {-1, "0201ff"}, {-128, "020180"}, {-129, "0202ff7f"}, {65536, "0203010000"}};
  // -129 is ...ff7f: the ff cannot be dropped because 7f alone would read as positive, so two
  // bytes remain; each encoding is then decoded back to its value.
  for (const auto& c : signed_cases) {
    Bytes encoded = integer(c.value);
    EXPECT_EQ(to_hex(encoded), c.hex) << c.value;
    auto back = decode_integer(*parse_single(encoded));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

TEST(DerWriter, ObjectIdentifiers) {
  struct Case {
    const char* dotted;
    const char* hex;
  } cases[] = {{"1.3.101.112", "06032b6570"},
               {"1.2.840.10045.4.3.2", "06082a8648ce3d040302"},
               {"1.2.840.113549.1.1.11", "06092a864886f70d01010b"},
               {"2.5.29.15", "0603551d0f"},
               {"2.999.3", "0603883703"},
               {"1.3.6.1.4.1.32473.1.2.4", "060b2b0601040181fd59010204"}};
  // The first two arcs share one subidentifier 40*a+b: 1.3 is 43 (2b), and 2.999 is 1079, in base
  // 128 the groups 8 and 55, written 88 37.
  for (const auto& c : cases) {
    auto encoded = oid(c.dotted);
    ASSERT_TRUE(encoded) << c.dotted;
    EXPECT_EQ(to_hex(*encoded), c.hex) << c.dotted;
    auto element = parse_single(*encoded);
    ASSERT_TRUE(element);
    EXPECT_EQ(*decode_oid(element->content), c.dotted);
  }
  // Refused: no arcs or one arc, a first arc above 2, a second arc of 40 or more under 0 or 1,
  // empty or zero-led arcs, non-digits, and an arc too big for 64 bits.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "01.2", "1.2.x", "1.2.99999999999999999999999"}) {
    EXPECT_FALSE(oid(bad)) << bad;
  }
}

TEST(DerWriter, NestedValuesAndStreamingWriterAgree) {
  Bytes inner = sequence({boolean(true), null(), octet_string(Bytes(200, 0xab))});
  Bytes outer = constructed(tag::context(0, true), {inner, bit_string(from_hex("0102"), 0)});
  Writer w;
  w.begin(tag::context(0, true));
  w.begin(tag::kSequence);
  w.raw(boolean(true));
  w.raw(null());
  w.tlv(tag::kOctetString, Bytes(200, 0xab));
  w.end();
  w.raw(bit_string(from_hex("0102"), 0));
  w.end();
  EXPECT_EQ(w.take(), outer);
  // The content is 216 bytes (0xd8): the inner SEQUENCE is 3 + 208 and the BIT STRING 5, hence a0
  // 81 d8 before the inner 30.
  EXPECT_EQ(to_hex(ByteView(outer).first(4)), "a081d830");

  // Two- and three-byte long forms, filled in on close.
  for (const auto& [size, header] : {std::pair<std::size_t, const char*>{300, "3082012c"}, {70'000, "3083011170"}}) {
    // 300 (0x012c) and 70000 (0x011170) make end() widen the one-byte placeholder by one and two
    // bytes.
    Writer big;
    big.begin(tag::kSequence);
    big.raw(Bytes(size, 0x01));
    big.end();
    const Bytes written = big.take();
    EXPECT_EQ(written, sequence({Bytes(size, 0x01)}));
    EXPECT_EQ(to_hex(ByteView(written).first(std::string_view(header).size() / 2)), header);
  }
}

TEST(DerReader, WalksAndReportsPositions) {
  Bytes data = sequence({integer(5), oid_literal("2.5.4.3")});
  auto seq = parse_single(data);
  ASSERT_TRUE(seq);
  Reader r = Reader::inside(*seq);
  auto i = r.expect(tag::kInteger);
  ASSERT_TRUE(i);
  // The sequence header takes two bytes, so the INTEGER's tag is at offset 2.
  EXPECT_EQ(i->offset, 2u);
  auto missing = r.optional(tag::kBoolean);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The failed optional and expect leave the position alone: the OID at byte 5 is still read next.
  auto wrong = r.expect(tag::kInteger);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unexpected tag at DER byte 5");
  EXPECT_TRUE(r.expect(tag::kOid));
  EXPECT_TRUE(r.finish());
}

TEST(DerReader, RefusesMalformedInput) {
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      {"", "unexpected end of data at DER byte 0"},
      {"30", "unexpected end of data at DER byte 1"},
      {"3080", "indefinite length at DER byte 1"},
      {"30817f", "non-minimal length at DER byte 1"},
      {"3082000100", "non-minimal length at DER byte 1"},
      {"3004020100", "length out of bounds at DER byte 1"},
      {"0500ff", "trailing data at DER byte 2"},
      {"1f0100", "unsupported high tag number at DER byte 0"},
  };
  for (const auto& c : cases) {
    // "3004020100" promises four content bytes but three follow; "30817f" spends a long form on
    // 127; both are reported at the length byte 1.
    auto result = parse_single(from_hex(c.hex));
    ASSERT_FALSE(result) << c.hex;
    EXPECT_EQ(result.error().message(), c.message) << c.hex;
  }
}

// A header is read from the first bytes of a value whose content is not at
// hand, and refused for what makes Reader::next refuse it.
TEST(DerReader, HeadersOfValuesLongerThanTheBytesAtHand) {
  struct Read {
    const char* hex;
    std::uint8_t tag;
    std::size_t header_size;
    std::size_t length;
  } reads[] = {{"0500", 0x05, 2, 0}, {"3003", 0x30, 2, 3}, {"3081800201", 0x30, 3, 0x80},
               {"3082ffff", 0x30, 4, 0xffff}, {"a08301000030", 0xa0, 5, 0x10000}};
  for (const auto& c : reads) {
    // Only the header need be present: "3081800201" declares 128 content bytes but carries two.
    auto header = read_header(from_hex(c.hex));
    ASSERT_TRUE(header) << c.hex << ": " << header.error().message();
    EXPECT_EQ(header->tag, c.tag) << c.hex;
    EXPECT_EQ(header->header_size, c.header_size) << c.hex;
    EXPECT_EQ(header->length, c.length) << c.hex;
  }
  struct Refused {
    const char* hex;
    const char* message;
  } refused[] = {
      {"", "unexpected end of data at DER byte 100"},
      {"30", "unexpected end of data at DER byte 101"},
      {"3080", "indefinite length at DER byte 101"},
      {"30817f", "non-minimal length at DER byte 101"},
      {"3082000100", "non-minimal length at DER byte 101"},
      {"3082ff", "unexpected end of data at DER byte 103"},
      {"3089010000000000000000", "length too large at DER byte 101"},
      {"1f0100", "unsupported high tag number at DER byte 100"},
  };
  for (const auto& c : refused) {
    // With base offset 100 every position shifts by 100; "3082ff" announces two length bytes but
    // has one, so the end is reported at 100 + 3.
    auto header = read_header(from_hex(c.hex), 100);
    ASSERT_FALSE(header) << c.hex;
    EXPECT_EQ(header.error().message(), c.message) << c.hex;
  }
}

TEST(DerReader, UnsignedIntegers) {
  struct Case {
    const char* hex;
    const char* magnitude;  // nullptr: refused
  } cases[] = {{"0203008001", "8001"}, {"020100", "00"}, {"020180", nullptr}, {"02020001", nullptr}};
  for (const auto& c : cases) {
    Bytes data = from_hex(c.hex);
    auto element = parse_single(data);
    ASSERT_TRUE(element);
    // decode_unsigned strips a 00 that only pads a set top bit ("008001"), refuses a set top bit
    // as negative, and refuses padding before a clear top bit ("0001").
    auto value = decode_unsigned(*element);
    if (c.magnitude) {
      ASSERT_TRUE(value) << c.hex;
      EXPECT_EQ(to_hex(*value), c.magnitude);
    } else {
      EXPECT_FALSE(value) << c.hex;
    }
  }
}

}  // namespace
}  // namespace grelk::der
