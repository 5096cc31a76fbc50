#pragma once
// Our DER writer: certificates, extensions and CRLs are assembled byte by
// byte with it. Lengths are always definite and minimal (X.690 10.1).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace grelk::der {

namespace tag {
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kEnumerated = 0x0a;
inline constexpr std::uint8_t kUtf8String = 0x0c;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kIa5String = 0x16;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kVisibleString = 0x1a;
inline constexpr std::uint8_t kBmpString = 0x1e;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// [n] context-specific; constructed for EXPLICIT tagging and for
// IMPLICIT tagging of constructed types, primitive otherwise.
constexpr std::uint8_t context(unsigned n, bool constructed) {
  return static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0x00) | (n & 0x1f));
}
}  // namespace tag

// The length octets for a content of `length` bytes.
void append_length(Bytes& out, std::size_t length);
std::size_t length_of_length(std::size_t length);

void append_tlv(Bytes& out, std::uint8_t tag, ByteView content);
Bytes tlv(std::uint8_t tag, ByteView content);

// Concatenates the parts inside one TLV (SEQUENCE, SET, explicit tags).
Bytes constructed(std::uint8_t tag, std::initializer_list<ByteView> parts);
Bytes sequence(std::initializer_list<ByteView> parts);
Bytes concat(std::initializer_list<ByteView> parts);

// INTEGER from a big-endian magnitude: leading zero bytes dropped, one zero
// byte added when the top bit is set so the value stays positive.
Bytes integer_unsigned(ByteView magnitude);
Bytes integer(std::int64_t value);
Bytes boolean(bool value);
Bytes null();
Bytes bit_string(ByteView bits, std::uint8_t unused_bits = 0);
Bytes octet_string(ByteView content);

// OBJECT IDENTIFIER. The dotted text must have at least two arcs, the first
// 0, 1 or 2 (the second below 40 unless the first is 2); otherwise nothing.
std::optional<Bytes> oid_content(std::string_view dotted);
std::optional<Bytes> oid(std::string_view dotted);
// For OIDs written in the code: a bad literal is a programming error.
Bytes oid_literal(std::string_view dotted);

// A streaming writer for large structures: open a constructed value, write
// its contents, close it; the length is filled in on close.
class Writer {
 public:
  void begin(std::uint8_t tag);
  void end();
  void raw(ByteView bytes) { append(out_, bytes); }
  void tlv(std::uint8_t tag, ByteView content) { append_tlv(out_, tag, content); }
  void reserve(std::size_t n) { out_.reserve(n); }
  Bytes take();

 private:
  Bytes out_;
  std::vector<std::size_t> open_;  // offset of each open value's content
};

}  // namespace grelk::der
