/*
 * Converts a CeremonyFile to and from its file form: the magic prefix, then one CBOR map of
 * header, payload, nonce, signature and approvals. Writing uses a fixed key order, writes byte
 * fields as arrays of small integers, and refuses times outside the years 0000 to 9999 and text
 * that is not UTF-8. Reading is lenient: keys may come in any order, unknown keys are skipped,
 * byte fields take a byte string or an integer array, tags are skipped, and null or undefined
 * stand for an absent optional value. read_record walks each map and hands each known field's
 * first header to a per-record lambda that advances the shared Reader.
 */
#include "ceremony/format.h"

#include <algorithm>
#include <limits>

#include "ceremony/cbor_reader.h"
#include "ceremony/cbor_writer.h"
#include "core/encoding/hex.h"
#include "core/encoding/utf8.h"

namespace grelk::ceremony {
namespace {

using cbor::Decoded;
using cbor::DecodeError;
using cbor::Header;
using cbor::Reader;
using Type = Header::Type;

// name_of and read_ceremony_type both treat a position in this array as the CeremonyType value, so
// the entries must follow the enum's order.
constexpr std::array<std::string_view, 7> kTypeNames = {
    "RootCaInit", "IntermediateCaInit", "KeyGeneration", "CrossCertification", "KeyDestruction", "CaRenewal", "Custom",
};

// The keys of each record in field order: the order the writer uses and the
// order in which missing fields are reported.
enum FileField : std::size_t { kHeader, kEncryptedPayload, kPayloadNonce, kSignature, kApprovals };
// Keys are matched against these exact spellings. A key's index is also its bit in the optional
// masks.
constexpr std::array<std::string_view, 5> kFileKeys = {"header", "encrypted_payload", "payload_nonce", "signature",
                                                       "approvals"};

enum HeaderField : std::size_t {
  kVersion,
  kCeremonyId,
  kCreatedAt,
  kSignerKeyId,
  kEncryptionKeyId,
  kRequiredApprovals,
  kCeremonyType,
  kPasswordSalt,
};
constexpr std::array<std::string_view, 8> kHeaderKeys = {
    "version",           "ceremony_id",        "created_at",    "signer_key_id",
    "encryption_key_id", "required_approvals", "ceremony_type", "password_salt",
};

enum ApprovalField : std::size_t { kApprover, kKeyId, kRole, kApprovedAt, kApprovalSignature, kComment };
constexpr std::array<std::string_view, 6> kApprovalKeys = {"approver",    "key_id",    "role",
                                                           "approved_at", "signature", "comment"};

// Fields that may be missing (bit i for field i).
constexpr std::uint32_t kNoOptionalFields = 0;
// encryption_key_id is field 4 and password_salt field 7, so the mask is 0x90. These fields may be
// missing from the map, although the writer always writes them.
constexpr std::uint32_t kHeaderOptional = (1u << kEncryptionKeyId) | (1u << kPasswordSalt);
// comment is field 5, giving 0x20.
constexpr std::uint32_t kApprovalOptional = 1u << kComment;

// Times must read back: the reader refuses UTC years outside 0000 to 9999.
constexpr core::Rfc3339Rules kTimeRules{.space_separator = true, .four_digit_utc_year = true};

// ---- writing

void write_byte_array(cbor::Writer& out, ByteView bytes) {
  // Bytes become an array, not a byte string. Each value takes one byte below 24 and two from 24
  // to 255: 0x17 is one byte, while 0x18 and 0xff take two.
  out.array(bytes.size());
  for (std::uint8_t b : bytes) out.unsigned_integer(b);
}

void write_optional_key_id(cbor::Writer& out, const std::optional<KeyId>& id) {
  if (id) {
    write_byte_array(out, *id);
  } else {
    // The reader takes null, and also undefined, back as an absent id.
    out.null();
  }
}

Result<void, Error> write_time(cbor::Writer& out, std::string_view field, const core::UtcDateTime& time) {
  const std::int64_t year = time.civil().year;
  if (year < 0 || year > 9999) {
    return unexpected(Error::encoding("CBOR encode: " + std::string(field) + " is outside the years 0000 to 9999"));
  }
  out.text(core::rfc3339_text(time));
  return {};
}

Result<void, Error> write_text(cbor::Writer& out, std::string_view field, std::string_view text) {
  // Needed because the reader refuses text chunks that are not UTF-8; without this check the
  // writer could produce a file that does not decode.
  if (!utf8::is_valid(text)) {
    return unexpected(Error::encoding("CBOR encode: " + std::string(field) + " is not valid UTF-8"));
  }
  out.text(text);
  return {};
}

Result<void, Error> write_header(cbor::Writer& out, const CeremonyHeader& header) {
  // All eight keys are always written, the optional ones as null when unset, so the count is
  // fixed.
  out.map(kHeaderKeys.size());
  out.text(kHeaderKeys[kVersion]);
  out.unsigned_integer(header.version);
  out.text(kHeaderKeys[kCeremonyId]);
  out.bytes(header.ceremony_id);
  out.text(kHeaderKeys[kCreatedAt]);
  GRELK_TRY_VOID(write_time(out, "created_at", header.created_at));
  out.text(kHeaderKeys[kSignerKeyId]);
  write_byte_array(out, header.signer_key_id);
  out.text(kHeaderKeys[kEncryptionKeyId]);
  write_optional_key_id(out, header.encryption_key_id);
  out.text(kHeaderKeys[kRequiredApprovals]);
  out.unsigned_integer(header.required_approvals);
  out.text(kHeaderKeys[kCeremonyType]);
  // The type is written as its name, which read_ceremony_type looks up again.
  out.text(name_of(header.ceremony_type));
  out.text(kHeaderKeys[kPasswordSalt]);
  write_optional_key_id(out, header.password_salt);
  return {};
}

Result<void, Error> write_approval(cbor::Writer& out, const Approval& approval) {
  // All six keys are always written; a missing comment is written as null.
  out.map(kApprovalKeys.size());
  out.text(kApprovalKeys[kApprover]);
  GRELK_TRY_VOID(write_text(out, "approver", approval.approver));
  out.text(kApprovalKeys[kKeyId]);
  write_byte_array(out, approval.key_id);
  out.text(kApprovalKeys[kRole]);
  GRELK_TRY_VOID(write_text(out, "role", approval.role));
  out.text(kApprovalKeys[kApprovedAt]);
  GRELK_TRY_VOID(write_time(out, "approved_at", approval.approved_at));
  out.text(kApprovalKeys[kApprovalSignature]);
  write_byte_array(out, approval.signature);
  out.text(kApprovalKeys[kComment]);
  if (approval.comment) {
    GRELK_TRY_VOID(write_text(out, "comment", *approval.comment));
  } else {
    out.null();
  }
  return {};
}

// ---- reading

DecodeError negative_integer() { return DecodeError::semantic("unexpected negative integer"); }

// Simple value 22 is null and 23 is undefined; both mean an absent optional value.
bool is_absent(const Header& header) {
  return header.type == Type::Simple && (header.value == 22 || header.value == 23);
}

// An unsigned integer, plain or as a big number (tag 2 or 3 and a byte
// string); other tags in front of it are skipped.
Decoded<std::uint64_t> read_integer(Reader& reader, Header header) {
  while (header.type == Type::Tag && header.value != 2 && header.value != 3) header = GRELK_TRY(reader.pull());
  // Only tags 2 and 3 stop the loop above, so a Tag here is always a big number.
  switch (header.type) {
    case Type::Unsigned:
      return header.value;
    case Type::Negative:
      return unexpected(negative_integer());
    case Type::Break:
      return unexpected(DecodeError::syntax(header.offset));
    case Type::Tag:
      break;
    default:
      return unexpected(DecodeError::invalid_type(header, "integer"));
  }
  // Tag 2 is a positive big number, and tag 3 a negative one of value -1 - n.
  const bool negative = header.value == 3;
  const Header content = GRELK_TRY(reader.pull());
  if (content.type == Type::Break) return unexpected(DecodeError::syntax(content.offset));
  if (content.type != Type::Bytes) return unexpected(DecodeError::invalid_type(content, "bytes"));
  const Bytes magnitude = GRELK_TRY(reader.read_bytes(content));
  // Leading zero bytes do not count: 00 00 01 00 has two significant bytes and gives 256.
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
  const auto significant = static_cast<std::size_t>(magnitude.end() - first);
  // The order of checks picks the message. More than 16 significant bytes is "bigint too large",
  // even for a negative number. Next, any negative number is refused. Then more than 8 bytes does
  // not fit in 64 bits.
  if (significant > 16) return unexpected(DecodeError::semantic("bigint too large"));
  if (negative) return unexpected(negative_integer());
  if (significant > 8) return unexpected(DecodeError::semantic("integer too large"));
  std::uint64_t value = 0;
  for (; first != magnitude.end(); ++first) value = (value << 8) | *first;
  return value;
}

template <typename T>
Decoded<T> read_unsigned(Reader& reader, const Header& header, std::string_view type_name) {
  const std::uint64_t value = GRELK_TRY(read_integer(reader, header));
  // For example, 300 read for a u8 field gives "invalid value: integer `300`, expected u8".
  if (value > std::numeric_limits<T>::max()) {
    return unexpected(DecodeError::semantic("invalid value: integer `" + std::to_string(value) + "`, expected " +
                                            std::string(type_name)));
  }
  return static_cast<T>(value);
}

// A byte string, or an array of integers 0 to 255. With `wanted`, exactly
// that many are taken: fewer fail, the rest of a longer byte string is
// dropped, and the rest of a longer array stays unread for the reads that
// follow (which then fail, unless the array ends the whole item).
Decoded<Bytes> read_byte_sequence(Reader& reader, Header header, std::optional<std::size_t> wanted = std::nullopt) {
  // Tags in front are skipped, and a break here is malformed.
  header = GRELK_TRY(reader.value_from(header));
  Bytes out;
  if (header.type == Type::Bytes) {
    out = GRELK_TRY(reader.read_bytes(header));
    // A 20-byte string read for a 16-byte id keeps its first 16 bytes.
    if (wanted && out.size() > *wanted) out.resize(*wanted);
  } else if (header.type == Type::Array) {
    GRELK_TRY_VOID(reader.enter());
    for (std::uint64_t i = 0; header.indefinite || i < header.value; ++i) {
      // Checked before the next element is pulled, so the rest of a longer array stays in the
      // input.
      if (wanted && out.size() == *wanted) {
        // An indefinite array that holds exactly the wanted count ends here.
        if (header.indefinite && GRELK_TRY(reader.peek()).type == Type::Break) GRELK_TRY(reader.pull());
        break;
      }
      const Header element = GRELK_TRY(reader.pull());
      if (header.indefinite && element.type == Type::Break) break;
      // Each element is an integer of 0 to 255, plain or as a big number.
      out.push_back(GRELK_TRY(read_unsigned<std::uint8_t>(reader, element, "u8")));
    }
    // Balances the enter above on every path out of the loop that does not fail.
    reader.leave();
  } else {
    return unexpected(DecodeError::invalid_type(header, "array"));
  }
  // For example, a nonce array of 10 integers gives "invalid length 10, expected an array of
  // length 12".
  if (wanted && out.size() < *wanted) {
    return unexpected(DecodeError::semantic("invalid length " + std::to_string(out.size()) +
                                            ", expected an array of length " + std::to_string(*wanted)));
  }
  return out;
}

template <std::size_t N>
Decoded<std::array<std::uint8_t, N>> read_fixed(Reader& reader, const Header& header) {
  const Bytes bytes = GRELK_TRY(read_byte_sequence(reader, header, N));
  std::array<std::uint8_t, N> out{};
  // read_byte_sequence returned exactly N bytes here, so the copy fills the array.
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A definite text (or byte) string of at most the scratch size, as keys and
// short values must be.
bool is_short_string(const Header& header, bool bytes_too) {
  const bool string_type = header.type == Type::Text || (bytes_too && header.type == Type::Bytes);
  // Indefinite strings and strings over 4096 bytes count as the wrong type before any content is
  // read, so read_definite sees a single piece.
  return string_type && !header.indefinite && header.value <= Reader::kScratchLimit;
}

Decoded<std::string> read_string(Reader& reader, Header header) {
  header = GRELK_TRY(reader.value_from(header));
  // Unlike keys and short values, names and roles may be of any length and may come in chunks.
  if (header.type != Type::Text) return unexpected(DecodeError::invalid_type(header, "string"));
  return reader.read_text(header);
}

Decoded<core::UtcDateTime> read_time(Reader& reader, Header header) {
  header = GRELK_TRY(reader.value_from(header));
  if (!is_short_string(header, false)) return unexpected(DecodeError::invalid_type(header, "str"));
  auto time = core::parse_rfc3339(as_text(GRELK_TRY(reader.read_definite(header))), kTimeRules);
  if (!time) return unexpected(DecodeError::semantic(time.error()));
  return *time;
}

Decoded<Uuid> read_uuid(Reader& reader, Header header) {
  header = GRELK_TRY(reader.value_from(header));
  // An array gets its own message: a UUID takes only a 16-byte byte string, even where other ids
  // take an integer array.
  if (header.type == Type::Array) return unexpected(DecodeError::invalid_type(header, "a 16 byte array"));
  if (header.type != Type::Bytes || !is_short_string(header, true)) {
    return unexpected(DecodeError::invalid_type(header, "bytes"));
  }
  const ByteView bytes = GRELK_TRY(reader.read_definite(header));
  // The length is checked only after the content is read; 15 bytes gives "found 15".
  if (bytes.size() != 16) {
    return unexpected(DecodeError::semantic("UUID parsing failed: invalid length: expected 16 bytes, found " +
                                            std::to_string(bytes.size())));
  }
  Uuid id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Invalid sequences of a byte-string name shown as U+FFFD.
std::string repaired_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) utf8::append(out, utf8::next_code_point(text, i));
  return out;
}

Decoded<CeremonyType> read_ceremony_type(Reader& reader, Header header) {
  header = GRELK_TRY(reader.value_from(header));
  // Byte strings are taken too, and are compared with the names as text.
  if (!is_short_string(header, true)) return unexpected(DecodeError::invalid_type(header, "enum"));
  const ByteView name = GRELK_TRY(reader.read_definite(header));
  const auto found = std::find(kTypeNames.begin(), kTypeNames.end(), as_text(name));
  // The position of the match is the enum value.
  if (found != kTypeNames.end()) return static_cast<CeremonyType>(found - kTypeNames.begin());
  std::string expected = "one of ";
  for (std::string_view candidate : kTypeNames) {
    // Commas go between names, giving "one of `RootCaInit`, `IntermediateCaInit`, ..." in table
    // order.
    if (candidate != kTypeNames.front()) expected += ", ";
    expected += "`" + std::string(candidate) + "`";
  }
  // A byte-string name need not be UTF-8, so it is repaired before it goes into the message.
  return unexpected(
      DecodeError::semantic("unknown variant `" + repaired_text(as_text(name)) + "`, expected " + expected));
}

// One record's map: `read_field(field, first header of the value)` for each
// known key, unknown keys skipped with their values, then the first missing
// required field (in field order) reported.
template <std::size_t N, typename ReadField>
Decoded<void> read_record(Reader& reader, Header map, const std::array<std::string_view, N>& keys,
                          std::uint32_t optional, ReadField read_field) {
  // Tags in front of the map are skipped.
  map = GRELK_TRY(reader.value_from(map));
  if (map.type != Type::Map) return unexpected(DecodeError::invalid_type(map, "map"));
  GRELK_TRY_VOID(reader.enter());
  std::array<bool, N> seen{};
  for (std::uint64_t entry = 0; map.indefinite || entry < map.value; ++entry) {
    Header key = GRELK_TRY(reader.pull());
    if (map.indefinite && key.type == Type::Break) break;
    key = GRELK_TRY(reader.value_from(key));
    // Keys may be text or byte strings, definite and at most 4096 bytes; any other key fails the
    // whole read.
    if (!is_short_string(key, true)) return unexpected(DecodeError::invalid_type(key, "str or bytes"));
    const ByteView name = GRELK_TRY(reader.read_definite(key));
    const auto found = std::find(keys.begin(), keys.end(), as_text(name));
    if (found == keys.end()) {
      // An unknown key's value is still read in full, so it must be well-formed and within the
      // nesting limit.
      GRELK_TRY_VOID(reader.skip(GRELK_TRY(reader.pull())));
      continue;
    }
    const auto field = static_cast<std::size_t>(found - keys.begin());
    // A repeated known key is refused, even when its value is the same.
    if (seen[field]) return unexpected(DecodeError::semantic("duplicate field `" + std::string(*found) + "`"));
    seen[field] = true;
    // read_field gets only the value's first header and must consume the whole value, because the
    // next pass pulls the next key from where the reader stands.
    GRELK_TRY_VOID(read_field(field, GRELK_TRY(reader.pull())));
  }
  reader.leave();
  for (std::size_t field = 0; field < N; ++field) {
    // Runs after the whole map, so a field given later still counts. The first missing field in
    // key order is named: a header without version and without ceremony_id reports `version`.
    if (!seen[field] && !(optional >> field & 1u)) {
      return unexpected(DecodeError::semantic("missing field `" + std::string(keys[field]) + "`"));
    }
  }
  return {};
}

Decoded<std::optional<KeyId>> read_optional_key_id(Reader& reader, const Header& header) {
  // A missing key also leaves the id empty, since read_record never calls in for it.
  if (is_absent(header)) return std::optional<KeyId>();
  return std::optional<KeyId>(GRELK_TRY(read_fixed<16>(reader, header)));
}

Decoded<CeremonyHeader> read_header(Reader& reader, const Header& map) {
  CeremonyHeader out;
  GRELK_TRY_VOID(read_record(reader, map, kHeaderKeys, kHeaderOptional,
                             [&](std::size_t field, const Header& value) -> Decoded<void> {
                               switch (field) {
                                 case kVersion:
                                   // version takes 0 to 65535; a larger value fails as "expected
                                   // u16".
                                   out.version = GRELK_TRY(read_unsigned<std::uint16_t>(reader, value, "u16"));
                                   break;
                                 case kCeremonyId:
                                   out.ceremony_id = GRELK_TRY(read_uuid(reader, value));
                                   break;
                                 case kCreatedAt:
                                   out.created_at = GRELK_TRY(read_time(reader, value));
                                   break;
                                 case kSignerKeyId:
                                   out.signer_key_id = GRELK_TRY(read_fixed<16>(reader, value));
                                   break;
                                 case kEncryptionKeyId:
                                   out.encryption_key_id = GRELK_TRY(read_optional_key_id(reader, value));
                                   break;
                                 case kRequiredApprovals:
                                   // required_approvals takes 0 to 255.
                                   out.required_approvals = GRELK_TRY(read_unsigned<std::uint8_t>(reader, value, "u8"));
                                   break;
                                 case kCeremonyType:
                                   out.ceremony_type = GRELK_TRY(read_ceremony_type(reader, value));
                                   break;
                                 case kPasswordSalt:
                                   out.password_salt = GRELK_TRY(read_optional_key_id(reader, value));
                                   break;
                               }
                               return {};
                             }));
  return out;
}

Decoded<Approval> read_approval(Reader& reader, const Header& map) {
  Approval out;
  GRELK_TRY_VOID(read_record(reader, map, kApprovalKeys, kApprovalOptional,
                             [&](std::size_t field, const Header& value) -> Decoded<void> {
                               switch (field) {
                                 case kApprover:
                                   out.approver = GRELK_TRY(read_string(reader, value));
                                   break;
                                 case kKeyId:
                                   out.key_id = GRELK_TRY(read_fixed<16>(reader, value));
                                   break;
                                 case kRole:
                                   out.role = GRELK_TRY(read_string(reader, value));
                                   break;
                                 case kApprovedAt:
                                   out.approved_at = GRELK_TRY(read_time(reader, value));
                                   break;
                                 case kApprovalSignature:
                                   // An approval signature has no fixed length, so the whole byte
                                   // string or array is kept.
                                   out.signature = GRELK_TRY(read_byte_sequence(reader, value));
                                   break;
                                 case kComment:
                                   // A null or undefined comment, like a missing one, leaves
                                   // comment empty.
                                   if (!is_absent(value)) out.comment = GRELK_TRY(read_string(reader, value));
                                   break;
                               }
                               return {};
                             }));
  return out;
}

// An array of approval maps. A byte string stands for an array of integers,
// none of which is an approval: only an empty one reads.
Decoded<std::vector<Approval>> read_approvals(Reader& reader, Header header) {
  header = GRELK_TRY(reader.value_from(header));
  std::vector<Approval> out;
  if (header.type == Type::Bytes) {
    const Bytes bytes = GRELK_TRY(reader.read_bytes(header));
    // An empty byte string reads as no approvals. A non-empty one fails on its first byte: 07
    // gives "invalid type: integer `7`, expected struct Approval".
    if (bytes.empty()) return out;
    return unexpected(DecodeError::semantic("invalid type: integer `" + std::to_string(bytes.front()) +
                                            "`, expected struct Approval"));
  }
  if (header.type != Type::Array) return unexpected(DecodeError::invalid_type(header, "array"));
  GRELK_TRY_VOID(reader.enter());
  for (std::uint64_t i = 0; header.indefinite || i < header.value; ++i) {
    const Header element = GRELK_TRY(reader.pull());
    if (header.indefinite && element.type == Type::Break) break;
    // Each element must be a whole approval map.
    out.push_back(GRELK_TRY(read_approval(reader, element)));
  }
  reader.leave();
  return out;
}

Decoded<CeremonyFile> read_file(Reader& reader) {
  CeremonyFile out;
  // The top-level map has no optional keys, so all five are required.
  GRELK_TRY_VOID(read_record(reader, GRELK_TRY(reader.pull()), kFileKeys, kNoOptionalFields,
                             [&](std::size_t field, const Header& value) -> Decoded<void> {
                               switch (field) {
                                 case kHeader:
                                   out.header = GRELK_TRY(read_header(reader, value));
                                   break;
                                 case kEncryptedPayload:
                                   out.encrypted_payload = GRELK_TRY(read_byte_sequence(reader, value));
                                   break;
                                 case kPayloadNonce:
                                   out.payload_nonce = GRELK_TRY(read_fixed<12>(reader, value));
                                   break;
                                 case kSignature:
                                   out.signature = GRELK_TRY(read_byte_sequence(reader, value));
                                   break;
                                 case kApprovals:
                                   out.approvals = GRELK_TRY(read_approvals(reader, value));
                                   break;
                               }
                               return {};
                             }));
  return out;
}

}  // namespace

// Indexes kTypeNames by the enum value.
std::string_view name_of(CeremonyType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

// Splits the 32 hex digits into groups of 8, 4, 4, 4 and 12.
std::string uuid_text(const Uuid& id) {
  const std::string digits = hex::encode(id);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

Result<Bytes, Error> CeremonyFile::to_bytes() const {
  cbor::Writer out;
  out.map(kFileKeys.size());
  out.text(kFileKeys[kHeader]);
  GRELK_TRY_VOID(write_header(out, header));
  out.text(kFileKeys[kEncryptedPayload]);
  write_byte_array(out, encrypted_payload);
  out.text(kFileKeys[kPayloadNonce]);
  write_byte_array(out, payload_nonce);
  out.text(kFileKeys[kSignature]);
  write_byte_array(out, signature);
  out.text(kFileKeys[kApprovals]);
  // Approvals are written as an array of maps, one map per approval.
  out.array(approvals.size());
  for (const Approval& approval : approvals) GRELK_TRY_VOID(write_approval(out, approval));

  // The magic prefix comes first, then the CBOR map.
  Bytes content(kCeremonyMagic.begin(), kCeremonyMagic.end());
  append(content, out.take());
  return content;
}

Result<CeremonyFile, Error> CeremonyFile::from_bytes(ByteView content) {
  // The size test comes first so that first() stays inside the content.
  if (content.size() < kCeremonyMagic.size() || as_text(content.first(kCeremonyMagic.size())) != kCeremonyMagic) {
    return unexpected(Error::invalid_format("Not a GRELK ceremony file"));
  }
  // The reader starts after the magic, so the offsets in syntax errors count from the first CBOR
  // byte.
  cbor::Reader reader(content.subspan(kCeremonyMagic.size()));
  auto file = read_file(reader);
  // Every decode failure becomes one Decoding error, prefixed "CBOR decode: ".
  if (!file) return unexpected(Error::decoding("CBOR decode: " + file.error().message()));
  return std::move(file).value();
}

}  // namespace grelk::ceremony
