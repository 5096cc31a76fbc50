/*
 * Tests the ceremony file codec, which writes a record as the magic followed by CBOR and reads it
 * back. The writer tests compare against golden bytes and check the null and empty-array forms.
 * They also round-trip several timestamps byte for byte and expect refusal of values the reader
 * could not take back. The reader tests build CBOR in hex from small helpers: a valid header,
 * approval and file are kept as ordered key/value lists, edited per case and then written out as
 * definite-length maps, so each case states only what differs from a valid file. Each case expects
 * either a successful read, optionally checked by a callback, or one exact Decoding error message.
 */
#include "ceremony/format.h"

#include <gtest/gtest.h>

#include <functional>

#include "ceremony/ceremony_test_support.h"
#include "testing/testing.h"

namespace grelk::ceremony {
namespace {

using testing::from_hex;
using testing::to_hex;
using test_support::at;
using test_support::counting_from;
using test_support::full_record;

// Puts the ceremony magic in front of CBOR given in hex, giving the whole file in the form
// from_bytes takes and to_bytes writes.
Bytes with_magic(std::string_view cbor_hex) {
  Bytes out(kCeremonyMagic.begin(), kCeremonyMagic.end());
  append(out, from_hex(cbor_hex));
  return out;
}

// The same record as an independent encoder (python3-cbor2) writes it with
// the keys in field order.
constexpr std::string_view kFullRecordHex =
    "a566686561646572a86776657273696f6e016b636572656d6f6e795f696450000102030405060708090a0b0c0d0e0f6a"
    "637265617465645f61747818323032362d30332d30315431323a30303a30302e3235305a6d7369676e65725f6b65795f"
    "69649018a018a118a218a318a418a518a618a718a818a918aa18ab18ac18ad18ae18af71656e6372797074696f6e5f6b"
    "65795f69649018b018b118b218b318b418b518b618b718b818b918ba18bb18bc18bd18be18bf7272657175697265645f"
    "617070726f76616c73026d636572656d6f6e795f747970656d4b657947656e65726174696f6e6d70617373776f72645f"
    "73616c74f671656e637279707465645f7061796c6f61648417181818ff006d7061796c6f61645f6e6f6e63658c18c018"
    "c118c218c318c418c518c618c718c818c918ca18cb697369676e61747572658218300169617070726f76616c7382a668"
    "617070726f76657271616c696365406578616d706c652e636f6d666b65795f69649018d018d118d218d318d418d518d6"
    "18d718d818d918da18db18dc18dd18de18df64726f6c6568417070726f7665726b617070726f7665645f6174781b3230"
    "32362d30332d30325430383a33303a31352e3132333435365a697369676e61747572658301020367636f6d6d656e74f6"
    "a668617070726f7665726f626f62406578616d706c652e636f6d666b65795f69649018e018e118e218e318e418e518e6"
    "18e718e818e918ea18eb18ec18ed18ee18ef64726f6c656741756469746f726b617070726f7665645f61747432303236"
    "2d30332d30325430393a30303a30305a697369676e61747572658067636f6d6d656e746b636865636b656420e29c93";

// CBOR items in hex, for expected bytes and the reader fixtures.

std::string head(unsigned major, std::size_t argument) {
  // Builds a CBOR item head in hex. The major type goes in the top three bits, and the argument
  // sits inline below 24, else in one following byte (additional information 24) or two big-endian
  // bytes (25). For example, head(3, 7) is "67", head(4, 24) is "9818" and head(2, 256) is
  // "590100". Only arguments below 0x10000 are covered.
  Bytes out;
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(major << 5 | argument));
  } else if (argument < 0x100) {
    out = {static_cast<std::uint8_t>(major << 5 | 24), static_cast<std::uint8_t>(argument)};
  } else {
    out = {static_cast<std::uint8_t>(major << 5 | 25), static_cast<std::uint8_t>(argument >> 8),
           static_cast<std::uint8_t>(argument)};
  }
  return to_hex(out);
}
// A definite-length text string: a major type 3 head with the byte length, then the bytes as
// given. Nothing checks UTF-8, so fixtures can carry any bytes in a text item.
std::string text(std::string_view s) { return head(3, s.size()) + to_hex(as_bytes(s)); }
// A byte string of n bytes counting up from `first`, wrapping past 0xff through the uint8_t cast.
// For example, bytes_of(16, 0xa0) holds a0 to af, which is what counting_from<16>(0xa0) is
// compared against in the checks.
std::string bytes_of(std::size_t n, std::uint8_t first = 0) {
  std::string out = head(2, n);
  for (std::size_t i = 0; i < n; ++i) out += to_hex(Bytes{static_cast<std::uint8_t>(first + i)});
  return out;
}
// An array of the integers 0 to n-1, the array form of a fixed-size field. Each element below 24
// is a single head byte, so int_array(17) ends with "10".
std::string int_array(std::size_t n) {
  std::string out = head(4, n);
  for (std::size_t i = 0; i < n; ++i) out += head(0, i);
  return out;
}

// Hex strings are compared rather than bytes, so a mismatch prints both sides readably.
TEST(CeremonyWriter, FullRecordGoldenBytes) {
  auto bytes = full_record().to_bytes();
  ASSERT_TRUE(bytes) << bytes.error().debug();
  EXPECT_EQ(to_hex(*bytes), to_hex(with_magic(kFullRecordHex)));
}

// A default record with only created_at set. Absent optionals must come out as CBOR null (f6) and
// empty vectors as empty arrays (80). Substring searches keep the check independent of the id and
// the other fields' bytes.
TEST(CeremonyWriter, EmptyRecordWritesEmptyArraysAndNulls) {
  CeremonyFile file;
  file.header.created_at = at("2026-03-01T12:00:00Z");
  auto bytes = file.to_bytes();
  ASSERT_TRUE(bytes);
  const std::string hex = to_hex(*bytes);
  // Magic, then A5, "header", A8, "version", 01, "ceremony_id", 50 and the id.
  EXPECT_TRUE(hex.starts_with(to_hex(as_bytes(kCeremonyMagic)) + "a566686561646572a86776657273696f6e01" +
                              "6b636572656d6f6e795f696450"))
      << hex;
  EXPECT_NE(hex.find("71656e6372797074696f6e5f6b65795f6964f6"), std::string::npos);  // "encryption_key_id": null
  EXPECT_NE(hex.find("6d2ffa86f60e977f6d2940ebc54914"), std::string::npos);          // "password_salt": null
  EXPECT_NE(hex.find("71656e637279707465645f7061796c6f616480"), std::string::npos);  // "encrypted_payload": []
  EXPECT_TRUE(hex.ends_with("69617070726f76616c7380"));                              // "approvals": []
}

// Each record is written, read, compared with the original, and written again. The second bytes
// must equal the first, which holds only if reading keeps everything the writer emits, such as the
// fraction digits of a timestamp.
TEST(CeremonyWriter, WriteReadWriteIsByteIdentical) {
  std::vector<CeremonyFile> records;
  records.push_back(full_record());
  // Every fraction form and the ends of the four-digit years.
  for (const char* time : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "2026-03-01T12:00:00.000000001Z",
                           "2026-03-01T12:00:00.5Z", "2026-03-01T12:00:00.000123Z"}) {
    CeremonyFile file = full_record();
    file.header.created_at = at(time);
    file.approvals[0].approved_at = at(time);
    // The variants also drop the optional key id, set a salt and use another ceremony type, so the
    // absent, present and enum paths round-trip as well.
    file.header.encryption_key_id.reset();
    file.header.password_salt = counting_from<16>(0x10);
    file.header.ceremony_type = CeremonyType::Custom;
    records.push_back(std::move(file));
  }
  for (const CeremonyFile& file : records) {
    auto first = file.to_bytes();
    ASSERT_TRUE(first);
    auto read = CeremonyFile::from_bytes(*first);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, file);
    auto second = read->to_bytes();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
  }
}

// Each case expects the text exactly as given. So ".250" keeps its trailing zero, a whole second
// gets no fraction, and year 1 is padded to four digits.
TEST(CeremonyWriter, TimeForms) {
  const struct {
    const char* in;
    const char* written;
  } cases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z"},
      {"2026-03-01T12:00:00.250Z", "2026-03-01T12:00:00.250Z"},
      {"2026-03-01T12:00:00.123456Z", "2026-03-01T12:00:00.123456Z"},
      {"2026-03-01T12:00:00.123456789Z", "2026-03-01T12:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    CeremonyFile file;
    file.header.created_at = at(c.in);
    auto bytes = file.to_bytes();
    ASSERT_TRUE(bytes);
    // The key item must be followed directly by the value item, so the match is the value stored
    // under created_at and not some other field's text.
    EXPECT_NE(to_hex(*bytes).find(text("created_at") + text(c.written)), std::string::npos) << c.in;
  }
}

// Both records hold values the reader would reject, so to_bytes must fail with an Encoding error
// instead of producing bytes.
TEST(CeremonyWriter, RefusesWhatCouldNotBeReadBack) {
  CeremonyFile late;
  late.header.created_at = at("9999-12-31T23:59:59Z");
  // One second past the last second of year 9999 lands in year 10000, outside the four-digit years
  // the writer accepts.
  late.header.created_at.seconds += 1;
  auto bytes = late.to_bytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "Encoding error: CBOR encode: created_at is outside the years 0000 to 9999");

  CeremonyFile broken = full_record();
  broken.approvals[1].comment = std::string("\xff");
  bytes = broken.to_bytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "Encoding error: CBOR encode: comment is not valid UTF-8");
}

// One pair of a map under construction, the key and value both as hex CBOR items.
struct Entry {
  std::string key;  // hex of the key item
  std::optional<std::string> value;  // hex; none removes the entry
};
using Entries = std::vector<Entry>;

// Applies edits in order to a copy of base. An edit with a value replaces the value of the entry
// with the same key in place, keeping its position, or is appended when the key is new. An edit
// without a value removes the entry, and does nothing when the key is absent. The "long array at
// the end" case relies on this: removing payload_nonce and adding it again moves it to the end of
// the map.
Entries edited(Entries base, const Entries& edits) {
  for (const Entry& edit : edits) {
    auto found = std::find_if(base.begin(), base.end(), [&](const Entry& e) { return e.key == edit.key; });
    if (found == base.end()) {
      if (edit.value) base.push_back(edit);
    } else if (edit.value) {
      found->value = edit.value;
    } else {
      base.erase(found);
    }
  }
  return base;
}

// A definite-length map: a head with the entry count, then each key and value in order. Every
// entry has a value here, since edited never keeps a valueless edit and the base lists all have
// values.
std::string map_of(const Entries& entries) {
  std::string out = head(5, entries.size());
  for (const Entry& e : entries) out += e.key + *e.value;
  return out;
}

// The timestamp both created_at and approved_at carry in the fixtures.
const std::string kCreated = "2026-03-01T12:00:00Z";

// One valid approval whose comment is null, so the baseline already reads an explicit null as an
// absent comment.
Entries base_approval() {
  return {{text("approver"), text("alice@example.com")}, {text("key_id"), bytes_of(16, 0xd0)},
          {text("role"), text("Approver")},             {text("approved_at"), text(kCreated)},
          {text("signature"), bytes_of(2)},             {text("comment"), "f6"}};
}

// A valid header with no encryption_key_id or password_salt key at all, so the baseline reads
// those as absent by omission.
Entries base_header() {
  return {{text("version"), "01"},
          {text("ceremony_id"), bytes_of(16)},
          {text("created_at"), text(kCreated)},
          {text("signer_key_id"), bytes_of(16, 0xa0)},
          {text("required_approvals"), "02"},
          {text("ceremony_type"), text("Custom")}};
}

// The top-level entries. approvals comes in as finished hex, so build can pass the edited approval
// array, and the tests can pass an empty array "80".
Entries base_file(const Entries& header, const std::string& approvals) {
  return {{text("header"), map_of(header)},
          {text("encrypted_payload"), "80"},
          {text("payload_nonce"), bytes_of(12, 0xc0)},
          {text("signature"), "80"},
          {text("approvals"), approvals}};
}

// One reader fixture. When raw is set, the three edit lists are ignored; check may be null.
struct ReadCase {
  const char* name;
  Entries header_edits;
  Entries file_edits;
  Entries approval_edits;
  std::string raw;     // whole CBOR after the magic, instead of the edited file
  std::string error;   // expected message; empty when the file reads
  std::function<void(const CeremonyFile&)> check;
};

// Edits are applied from the inside out. The approval is edited and wrapped in an array of one
// ("81" is head(4, 1)), the header is edited, then the file entries are edited last. file_edits
// can therefore replace the whole header or approvals entry.
std::string build(const ReadCase& c) {
  if (!c.raw.empty()) return c.raw;
  const std::string approvals = "81" + map_of(edited(base_approval(), c.approval_edits));
  return map_of(edited(base_file(edited(base_header(), c.header_edits), approvals), c.file_edits));
}

// The reader's messages start with the decode prefix, and semantic failures add "semantic error:
// "; these build the expected text from the part each case differs in.
std::string decode_error(const std::string& text) { return "Decoding error: CBOR decode: " + text; }
std::string semantic(const std::string& text) { return decode_error("semantic error: " + text); }

TEST(CeremonyReader, AcceptanceRulesAndMessages) {
  // A key that belongs to no field, so every value given under it must be skipped by the reader.
  const std::string unknown_key = text("note");
  // An unknown key's value of `depth` nested arrays, inside the top map.
  auto nesting = [&](std::size_t depth) {
    std::string value;
    for (std::size_t i = 1; i < depth; ++i) value += "81";
    return Entries{{unknown_key, value + "80"}};
  };
  // The baseline entries between an indefinite-length map head and a break byte, with an empty
  // approvals array.
  const std::string indefinite_file = [&] {
    std::string out = "bf";
    for (const Entry& e : base_file(base_header(), "80")) out += e.key + *e.value;
    return out + "ff";
  }();

  // Cases run in order, each under a trace of its name. The duplicate-header case swaps the first
  // head byte of build(ReadCase{}), the five-entry map head, for a six-entry one and appends a
  // second header. The trailing-bytes case shows that bytes after the top item do not make reading
  // fail.
  const ReadCase cases[] = {
      {"baseline: byte-string 16-byte fields", {}, {}, {}, "", "",
       [](const CeremonyFile& f) {
         // Byte strings fill the fixed-size key arrays, and keys missing from the map or set to
         // null read as empty optionals.
         EXPECT_EQ(f.header.signer_key_id, counting_from<16>(0xa0));
         EXPECT_FALSE(f.header.encryption_key_id);
         EXPECT_FALSE(f.header.password_salt);
         ASSERT_EQ(f.approvals.size(), 1u);
         EXPECT_FALSE(f.approvals[0].comment);
       }},
      {"array form of a 16-byte field", {{text("signer_key_id"), int_array(16)}}, {}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_EQ(f.header.signer_key_id, counting_from<16>(0)); }},
      {"byte-string keys", {{text("version"), std::nullopt}, {"47" + to_hex(as_bytes("version")), "02"}}, {}, {}, "",
       "", [](const CeremonyFile& f) { EXPECT_EQ(f.header.version, 2); }},
      {"indefinite map", {}, {}, {}, indefinite_file, "",
       [](const CeremonyFile& f) { EXPECT_TRUE(f.approvals.empty()); }},
      {"indefinite text and byte strings", {}, {{text("encrypted_payload"), "5f4101420203" + std::string("40ff")}},
       {{text("approver"), "7f626162" + std::string("6163ff")}}, "", "",
       [](const CeremonyFile& f) {
         // The chunks of an indefinite byte string and of an indefinite text string are joined in
         // order.
         EXPECT_EQ(f.encrypted_payload, (Bytes{1, 2, 3}));
         EXPECT_EQ(f.approvals[0].approver, "abc");
       }},
      {"one-byte and longer tags", {{text("version"), "c1d820d90100da00010000db000000010000000001"}},
       {{text("signature"), "d9d9f7" + bytes_of(1)}}, {}, "", "",
       [](const CeremonyFile& f) {
         // Tags before a value are passed over, whatever the length of their heads.
         EXPECT_EQ(f.header.version, 1);
         EXPECT_EQ(f.signature, Bytes{0});
       }},
      {"tag before the whole item", {}, {}, {}, "d9d9f7" + map_of(base_file(base_header(), "80")), "", nullptr},
      {"bignum", {{text("version"), "c243000102"}}, {}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_EQ(f.header.version, 0x102); }},
      {"negative bignum", {{text("required_approvals"), "c34100"}}, {}, {}, "", semantic("unexpected negative integer"),
       nullptr},
      {"bignum with leading zeros", {{text("version"), "c249000000000000000102"}}, {}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_EQ(f.header.version, 0x102); }},
      {"bignum beyond 64 bits", {{text("version"), "c249010000000000000000"}}, {}, {}, "",
       semantic("integer too large"), nullptr},
      {"bignum beyond 16 bytes", {{text("version"), "c25101" + std::string(32, '0')}}, {}, {}, "",
       semantic("bigint too large"), nullptr},
      {"undefined and null for absent", {{text("encryption_key_id"), "f7"}, {text("password_salt"), "f6"}}, {}, {},
       "", "", [](const CeremonyFile& f) { EXPECT_FALSE(f.header.encryption_key_id || f.header.password_salt); }},
      {"tag before the null of an optional field", {{text("password_salt"), "c1f6"}}, {}, {}, "",
       semantic("invalid type: null, expected array"), nullptr},
      {"unknown keys of every kind of value", {{unknown_key, "a2616101616282f5f4"}},
       {{unknown_key, "9f7f6161ff5f41ffff40ff"}}, {{unknown_key, "c1fb3ff8000000000000"}}, "", "", nullptr},
      {"unknown key with text that is not UTF-8", {}, {}, {}, "a1" + text("note") + "62c328",
       decode_error("syntax error at offset 6"), nullptr},
      {"duplicate header", {}, {}, {},
       "a6" + build(ReadCase{}).substr(2) + text("header") + map_of(base_header()),
       semantic("duplicate field `header`"), nullptr},
      {"missing version", {{text("version"), std::nullopt}}, {}, {}, "", semantic("missing field `version`"),
       nullptr},
      {"missing optional fields", {{text("encryption_key_id"), std::nullopt}}, {}, {{text("comment"), std::nullopt}},
       "", "", [](const CeremonyFile& f) { EXPECT_FALSE(f.approvals[0].comment); }},
      {"ceremony type in lower case", {{text("ceremony_type"), text("rootcainit")}}, {}, {}, "",
       semantic("unknown variant `rootcainit`, expected one of `RootCaInit`, `IntermediateCaInit`, `KeyGeneration`, "
                "`CrossCertification`, `KeyDestruction`, `CaRenewal`, `Custom`"),
       nullptr},
      {"ceremony type as bytes", {{text("ceremony_type"), "4a" + to_hex(as_bytes("RootCaInit"))}}, {}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_EQ(f.header.ceremony_type, CeremonyType::RootCaInit); }},
      {"ceremony type of another type", {{text("ceremony_type"), "03"}}, {}, {}, "",
       semantic("invalid type: integer `3`, expected enum"), nullptr},
      {"short array", {{text("signer_key_id"), int_array(15)}}, {}, {}, "",
       semantic("invalid length 15, expected an array of length 16"), nullptr},
      {"short byte string of the nonce", {}, {{text("payload_nonce"), bytes_of(11)}}, {}, "",
       semantic("invalid length 11, expected an array of length 12"), nullptr},
      {"long byte string keeps the first bytes", {{text("signer_key_id"), bytes_of(17, 0x40)}}, {}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_EQ(f.header.signer_key_id, counting_from<16>(0x40)); }},
      {"long array in the middle", {{text("signer_key_id"), int_array(17)}}, {}, {}, "",
       semantic("invalid type: integer `16`, expected str or bytes"), nullptr},
      {"long array at the end", {}, {{text("payload_nonce"), std::nullopt}, {text("payload_nonce"), int_array(14)}},
       {}, "", "", [](const CeremonyFile& f) { EXPECT_EQ(f.payload_nonce, counting_from<12>(0)); }},
      {"indefinite array of exactly the length", {{text("signer_key_id"), "9f" + int_array(16).substr(2) + "ff"}}, {},
       {}, "", "", nullptr},
      {"version beyond u16", {{text("version"), "1a00011170"}}, {}, {}, "",
       semantic("invalid value: integer `70000`, expected u16"), nullptr},
      {"negative required approvals", {{text("required_approvals"), "20"}}, {}, {}, "",
       semantic("unexpected negative integer"), nullptr},
      {"byte above 255 in an array", {}, {{text("encrypted_payload"), "82011901 00"}}, {}, "",
       semantic("invalid value: integer `256`, expected u8"), nullptr},
      {"ceremony id of 15 bytes", {{text("ceremony_id"), bytes_of(15)}}, {}, {}, "",
       semantic("UUID parsing failed: invalid length: expected 16 bytes, found 15"), nullptr},
      {"ceremony id as an array", {{text("ceremony_id"), int_array(16)}}, {}, {}, "",
       semantic("invalid type: sequence, expected a 16 byte array"), nullptr},
      {"ceremony id in chunks", {{text("ceremony_id"), "5f" + bytes_of(16) + "ff"}}, {}, {}, "",
       semantic("invalid type: bytes, expected bytes"), nullptr},
      {"time with an offset", {{text("created_at"), text("2026-03-01T14:00:00+02:00")}}, {}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_EQ(f.header.created_at, at("2026-03-01T12:00:00Z")); }},
      {"time with a space", {{text("created_at"), text("2026-03-01 12:00:00Z")}}, {}, {}, "", "", nullptr},
      {"time that does not parse", {{text("created_at"), text("2026-03-01X12:00:00Z")}}, {}, {}, "",
       semantic("input contains invalid characters"), nullptr},
      {"time as a number", {{text("created_at"), "05"}}, {}, {}, "",
       semantic("invalid type: integer `5`, expected str"), nullptr},
      {"time before year 0 in UTC", {{text("created_at"), text("0000-01-01T00:00:00+01:00")}}, {}, {}, "",
       semantic("input is out of range"), nullptr},
      {"approvals as an empty byte string", {}, {{text("approvals"), "40"}}, {}, "", "",
       [](const CeremonyFile& f) { EXPECT_TRUE(f.approvals.empty()); }},
      {"approvals as a byte string", {}, {{text("approvals"), "4105"}}, {}, "",
       semantic("invalid type: integer `5`, expected struct Approval"), nullptr},
      {"approval that is not a map", {}, {{text("approvals"), "8101"}}, {}, "",
       semantic("invalid type: integer `1`, expected map"), nullptr},
      {"top item not a map", {}, {}, {}, "01", semantic("invalid type: integer `1`, expected map"), nullptr},
      {"integer key", {}, {{"01", "02"}}, {}, "", semantic("invalid type: integer `1`, expected str or bytes"),
       nullptr},
      {"indefinite key", {}, {{"7f6161ff", "02"}}, {}, "", semantic("invalid type: string, expected str or bytes"),
       nullptr},
      {"invalid UTF-8 in a key", {}, {}, {}, "a162c32801", decode_error("syntax error at offset 1"), nullptr},
      {"reserved additional information", {}, {}, {}, "a1" + text("note") + "1c",
       decode_error("syntax error at offset 6"), nullptr},
      {"nesting of 256", {}, nesting(255), {}, "", "", nullptr},
      {"nesting of 257", {}, nesting(256), {}, "", decode_error("recursion limit exceeded"), nullptr},
      {"input ends inside the item", {}, {}, {}, "bf" + text("header"), decode_error("unexpected end of input"),
       nullptr},
      {"length beyond the input", {}, {}, {}, "a1" + text("note") + "5bffffffffffffffff",
       decode_error("unexpected end of input"), nullptr},
      {"trailing bytes", {}, {}, {}, build(ReadCase{}) + "ffff00", "", nullptr},
  };
  // Every case gets the magic prepended. A failure must be of the Decoding kind and match the
  // whole message exactly.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = CeremonyFile::from_bytes(with_magic(build(c)));
    if (c.error.empty()) {
      ASSERT_TRUE(file) << file.error().message();
      // Only some successful cases check fields; the others only need the read to succeed.
      if (c.check) c.check(*file);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().kind(), Error::Kind::Decoding);
      EXPECT_EQ(file.error().message(), c.error);
    }
  }
}

// A magic one byte short, a magic differing at index 15, and empty input are all refused as
// InvalidFormat with one message. Only the full magic passes on to CBOR decoding, so the bare
// magic fails with a decode error instead.
TEST(CeremonyReader, MagicMustMatch) {
  const Bytes magic(kCeremonyMagic.begin(), kCeremonyMagic.end());
  Bytes wrong_tail = magic;
  wrong_tail[15] = 1;
  for (const Bytes& content : {Bytes(magic.begin(), magic.end() - 1), wrong_tail, Bytes{}}) {
    auto file = CeremonyFile::from_bytes(content);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), Error::Kind::InvalidFormat);
    EXPECT_EQ(file.error().message(), "Invalid ceremony format: Not a GRELK ceremony file");
  }
  auto bare = CeremonyFile::from_bytes(magic);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().message().starts_with("Decoding error: CBOR decode: ")) << bare.error().message();
}

// Lower-case hex grouped 8-4-4-4-12 with hyphens.
TEST(CeremonyFormat, UuidText) {
  EXPECT_EQ(uuid_text(counting_from<16>(0xa0)), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
}  // namespace grelk::ceremony
