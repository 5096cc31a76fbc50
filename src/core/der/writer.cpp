/*
 * Builds DER encodings as byte vectors, either in one go from already-encoded parts (tlv,
 * constructed, sequence) or streaming with Writer, which writes a one-byte length placeholder on
 * begin and patches it on end, widening it to the long form when needed. The scalar encoders
 * return whole TLVs, ready to pass as parts.
 */
#include "core/der/writer.h"

#include <cassert>
#include <charconv>
#include <stdexcept>

namespace grelk::der {

std::size_t length_of_length(std::size_t length) {
  if (length < 0x80) return 1;
  std::size_t n = 0;
  // Counts the bytes of the length, e.g. 65536 = 0x010000 needs three, so four in all.
  for (std::size_t v = length; v != 0; v >>= 8) ++n;
  return 1 + n;
}

void append_length(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::size_t n = length_of_length(length) - 1;
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  // i runs from n-1 down to 0, writing the length big-endian: 300 gives 82 01 2c.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

void append_tlv(Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  append_length(out, content.size());
  append(out, content);
}

Bytes tlv(std::uint8_t tag, ByteView content) {
  Bytes out;
  out.reserve(content.size() + 6);
  append_tlv(out, tag, content);
  return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (auto p : parts) append(out, p);
  return out;
}

Bytes constructed(std::uint8_t tag, std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  // The parts are complete encodings; their sizes add up to the content length.
  for (auto p : parts) total += p.size();
  Bytes out;
  out.reserve(total + 6);
  out.push_back(tag);
  append_length(out, total);
  for (auto p : parts) append(out, p);
  return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) { return constructed(tag::kSequence, parts); }

Bytes integer_unsigned(ByteView magnitude) {
  std::size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  Bytes content;
  // An empty or all-zero magnitude still encodes 0, as one 00 byte.
  if (start == magnitude.size()) {
    content.push_back(0);
  } else {
    // A set top bit would read as negative, so a 00 goes in front.
    if (magnitude[start] & 0x80) content.push_back(0);
    content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(start),
                   magnitude.end());
  }
  return tlv(tag::kInteger, content);
}

Bytes integer(std::int64_t value) {
  // Two's complement, minimal: drop leading bytes that only repeat the sign.
  Bytes content;
  // All eight bytes big-endian; the loop below stops at the last byte, so 0 keeps 00 and -1 keeps
  // ff.
  for (int i = 7; i >= 0; --i) content.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  std::size_t start = 0;
  while (start + 1 < content.size() &&
         ((content[start] == 0x00 && !(content[start + 1] & 0x80)) ||
          (content[start] == 0xff && (content[start + 1] & 0x80)))) {
    ++start;
  }
  return tlv(tag::kInteger, ByteView(content).subspan(start));
}

Bytes boolean(bool value) { return {tag::kBoolean, 0x01, static_cast<std::uint8_t>(value ? 0xff : 0x00)}; }

Bytes null() { return {tag::kNull, 0x00}; }

Bytes bit_string(ByteView bits, std::uint8_t unused_bits) {
  Bytes out;
  out.reserve(bits.size() + 7);
  out.push_back(tag::kBitString);
  append_length(out, bits.size() + 1);
  out.push_back(unused_bits);
  append(out, bits);
  return out;
}

Bytes octet_string(ByteView content) { return tlv(tag::kOctetString, content); }

namespace {

void append_base128(Bytes& out, std::uint64_t value) {
  std::uint8_t buffer[10];
  std::size_t n = 0;
  do {
    // Groups come out least significant first and are written reversed, with the continuation bit
    // on all but the last; ten groups of seven cover 64 bits.
    buffer[n++] = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (n-- > 0) out.push_back(static_cast<std::uint8_t>(buffer[n] | (n > 0 ? 0x80 : 0x00)));
}

}  // namespace

std::optional<Bytes> oid_content(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = dotted.find('.', pos);
    std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? dotted.npos : dot - pos);
    // Catches "", "1..2", "1.2." and zero-led arcs such as "01".
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint64_t arc = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
    // from_chars fails on non-digits and on values above 64 bits; the end check refuses anything
    // after the digits.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    arcs.push_back(arc);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
  // With a first arc of 2 the combined value adds 80, so this keeps 40*a+b from wrapping.
  if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
  Bytes out;
  append_base128(out, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) append_base128(out, arcs[i]);
  return out;
}

std::optional<Bytes> oid(std::string_view dotted) {
  auto content = oid_content(dotted);
  if (!content) return std::nullopt;
  return tlv(tag::kOid, *content);
}

// For dotted constants fixed in the source: an invalid one throws instead of returning empty.
Bytes oid_literal(std::string_view dotted) {
  auto encoded = oid(dotted);
  if (!encoded) throw std::logic_error("invalid OID literal: " + std::string(dotted));
  return *encoded;
}

void Writer::begin(std::uint8_t tag) {
  out_.push_back(tag);
  out_.push_back(0);  // placeholder for a one-byte length
  // open_ keeps where the content starts; the placeholder sits at start - 1.
  open_.push_back(out_.size());
}

void Writer::end() {
  assert(!open_.empty());
  std::size_t start = open_.back();
  open_.pop_back();
  // Inserts happen only at this start, which lies past every still-open value's start, so their
  // recorded offsets stay valid.
  std::size_t length = out_.size() - start;
  const std::size_t extra = length_of_length(length) - 1;
  if (extra == 0) {
    out_[start - 1] = static_cast<std::uint8_t>(length);
    return;
  }
  // The long form, written in place: a list of many entries closes one value
  // per entry and must not allocate for each.
  out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), extra, 0);
  out_[start - 1] = static_cast<std::uint8_t>(0x80 | extra);
  // Big-endian after 0x80|extra: 300 gives extra 2 and the header 30 82 01 2c.
  for (std::size_t i = 0; i < extra; ++i) out_[start + i] = static_cast<std::uint8_t>(length >> (8 * (extra - 1 - i)));
}

Bytes Writer::take() {
  // Every begin needs its end before the buffer is taken.
  assert(open_.empty());
  return std::move(out_);
}

}  // namespace grelk::der
