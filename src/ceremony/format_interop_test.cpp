// test-labels: unit interop
// What the writer produces, read by an independent decoder (python3-cbor2):
// every file is exactly one well-formed item after the magic and holds the
// record's values, keys in field order.

#include <gtest/gtest.h>

#include "ceremony/ceremony_test_support.h"
#include "ceremony/format.h"
#include "core/encoding/hex.h"
#include "testing/testing.h"

namespace grelk::ceremony {
namespace {

using test_support::at;
using test_support::counting_from;
using test_support::full_record;

// Prints the item after the magic as compact JSON: maps as lists of
// [key, value] pairs (so the key order shows), byte strings as {"bytes": hex}.
constexpr const char* kDecode = R"(
import io, json, sys, cbor2
data = open(sys.argv[1], 'rb').read()
assert data[:16] == b'GRELK-CEREMONY\0\0', 'magic'
stream = io.BytesIO(data[16:])
item = cbor2.load(stream)
assert stream.read() == b'', 'bytes after the item'
def plain(o):
    if isinstance(o, bytes): return {'bytes': o.hex()}
    if isinstance(o, dict): return [[k, plain(v)] for k, v in o.items()]
    if isinstance(o, list): return [plain(x) for x in o]
    assert o is None or isinstance(o, (int, str)) and not isinstance(o, bool), repr(o)
    return o
print(json.dumps(plain(item), ensure_ascii=False, separators=(',', ':')))
)";

// Wraps the text in quotes without escaping it, so the result matches json.dumps only for text
// with no quotes, backslashes or control characters; with ensure_ascii=False any other character,
// non-ASCII included, prints as itself.
std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Builds the form json.dumps gives a list of integers under separators (',', ':'), with no spaces;
// bytes 0x00 0xff become "[0,255]".
std::string integers(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

// An absent key id is expected as null, the writer's form for an absent optional field.
std::string optional_integers(const std::optional<KeyId>& id) { return id ? integers(*id) : "null"; }

// Mirrors plain(), which turns each map entry into a two-element [key, value] list.
std::string pair(std::string_view key, const std::string& value) { return "[" + json_text(key) + "," + value + "]"; }

// The JSON that kDecode prints for a record, built from the record's fields.
std::string expected_json(const CeremonyFile& file) {
  // Header keys are listed in field order because the writer does not sort them. ceremony_id is
  // the one byte string, so it is expected as {"bytes": hex}; created_at is expected as RFC 3339
  // text.
  const CeremonyHeader& h = file.header;
  std::string header = "[" + pair("version", std::to_string(h.version)) + "," +
                       pair("ceremony_id", "{\"bytes\":" + json_text(hex::encode(h.ceremony_id)) + "}") + "," +
                       pair("created_at", json_text(core::rfc3339_text(h.created_at))) + "," +
                       pair("signer_key_id", integers(h.signer_key_id)) + "," +
                       pair("encryption_key_id", optional_integers(h.encryption_key_id)) + "," +
                       pair("required_approvals", std::to_string(h.required_approvals)) + "," +
                       pair("ceremony_type", json_text(name_of(h.ceremony_type))) + "," +
                       pair("password_salt", optional_integers(h.password_salt)) + "]";
  // Each approval is a map of its own, so it becomes a list of pairs in field order; an absent
  // comment is expected as null.
  std::string approvals = "[";
  for (std::size_t i = 0; i < file.approvals.size(); ++i) {
    const Approval& a = file.approvals[i];
    approvals += (i ? "," : "") + std::string("[") + pair("approver", json_text(a.approver)) + "," +
                 pair("key_id", integers(a.key_id)) + "," + pair("role", json_text(a.role)) + "," +
                 pair("approved_at", json_text(core::rfc3339_text(a.approved_at))) + "," +
                 pair("signature", integers(a.signature)) + "," +
                 pair("comment", a.comment ? json_text(*a.comment) : "null") + "]";
  }
  approvals += "]";
  // The trailing newline is the one print() adds after the JSON.
  return "[" + pair("header", header) + "," + pair("encrypted_payload", integers(file.encrypted_payload)) + "," +
         pair("payload_nonce", integers(file.payload_nonce)) + "," + pair("signature", integers(file.signature)) + "," +
         pair("approvals", approvals) + "]\n";
}

std::vector<CeremonyFile> records() {
  std::vector<CeremonyFile> out;
  out.push_back(full_record());

  // A default record: empty payload, signature and approval list, and absent optional fields,
  // which the writer puts as null.
  CeremonyFile empty;
  empty.header.created_at = at("2026-03-01T12:00:00Z");
  empty.header.required_approvals = 0;
  out.push_back(empty);

  // Lengths and counts in their 1- and 2-byte forms, every byte value, the
  // largest version and required count, every ceremony type.
  CeremonyFile large = full_record();
  // 65535 and 255 are the largest values of the uint16 version and the uint8 required count.
  large.header.version = 65535;
  large.header.required_approvals = 255;
  large.header.password_salt = counting_from<16>(0xf0);
  large.header.ceremony_type = CeremonyType::CaRenewal;
  // 300 bytes hold every byte value 0 to 255 at least once, and a length over 255 needs the 2-byte
  // length form.
  for (int i = 0; i < 300; ++i) large.encrypted_payload.push_back(static_cast<std::uint8_t>(i));
  // Length 72 lies between 24 and 255, so it takes the 1-byte length form.
  large.signature.assign(72, 0x5a);
  // Copies approvals 0 and 1 of full_record in turn. Approver lengths run from 12 to 302 bytes, so
  // they cross from the 1-byte to the 2-byte length form.
  for (int i = 0; i < 30; ++i) {
    Approval approval = large.approvals[i % 2];
    approval.approver = std::string(static_cast<std::size_t>(i * 10), 'x') + "@example.com";
    approval.key_id = counting_from<16>(static_cast<std::uint8_t>(i));
    approval.approved_at = at("9999-12-31T23:59:59.999999999Z");
    // Subtracting i seconds gives distinct times that stay inside year 9999.
    approval.approved_at.seconds -= i;
    approval.role = "Role " + std::to_string(i);
    // Every third approval (i = 0, 3, 6, …) has no comment, so absent and present comments both
    // appear.
    approval.comment = i % 3 == 0 ? std::nullopt : std::optional<std::string>("comment " + std::to_string(i));
    large.approvals.push_back(std::move(approval));
  }
  out.push_back(large);

  for (auto type : {CeremonyType::RootCaInit, CeremonyType::IntermediateCaInit, CeremonyType::CrossCertification,
                    CeremonyType::KeyDestruction, CeremonyType::Custom}) {
    CeremonyFile file = full_record();
    file.header.ceremony_type = type;
    // Year 0 is the earliest the writer accepts; the .001 checks that fractional seconds appear in
    // the text.
    file.header.created_at = at("0000-01-01T00:00:00.001Z");
    out.push_back(file);
  }
  return out;
}

TEST(CeremonyWriterInterop, IndependentDecoderReadsTheSameValues) {
  testing::TempDir dir;
  const auto path = dir / "file.ceremony";
  // Each record overwrites the same file. A failed assertion in kDecode gives a nonzero status, as
  // does a value outside int, str, None, bytes, list or map.
  for (const CeremonyFile& file : records()) {
    auto bytes = file.to_bytes();
    ASSERT_TRUE(bytes) << bytes.error().debug();
    testing::write_file(path, *bytes);
    auto decoded = testing::run({"/usr/bin/python3", "-c", kDecode, path.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, expected_json(file));
  }
}

}  // namespace
}  // namespace grelk::ceremony
