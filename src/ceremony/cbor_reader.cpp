/*
 * Decodes CBOR one item head at a time over a fixed input span. pull reads an initial byte and its
 * argument and advances position_; peek rewinds afterwards; the read_* calls and skip consume the
 * content that follows a header. Every byte is taken through take, which checks each length
 * against what remains. Nesting depth is shared state: each map or array a caller walks must be
 * bracketed by enter and leave, and skip does this itself.
 */
#include "ceremony/cbor_reader.h"

#include <limits>

#include "core/encoding/utf8.h"

namespace grelk::ceremony::cbor {
namespace {

// Additional information 31 marks an indefinite length, or a break under major type 7.
constexpr std::uint8_t kIndefinite = 31;

// The value -1 - n in decimal; n may be the largest 64-bit number.
std::string negative_text(std::uint64_t n) {
  // For the largest n, -1 - n lies below every int64 and n + 1 would wrap to 0, so this text is
  // spelled out. For n = 4 the result is "-5".
  if (n == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
  return "-" + std::to_string(n + 1);
}

}  // namespace

std::string describe(const Header& header) {
  using Type = Header::Type;
  switch (header.type) {
    case Type::Unsigned:
      return "integer `" + std::to_string(header.value) + "`";
    case Type::Negative:
      return "integer `" + negative_text(header.value) + "`";
    case Type::Bytes:
      return "bytes";
    case Type::Text:
      return "string";
    case Type::Array:
      return "sequence";
    case Type::Map:
      return "map";
    case Type::Tag:
      return "tag";
    case Type::Float:
      return "floating point";
    case Type::Break:
      return "break";
    case Type::Simple:
      break;
  }
  // A simple value: 20 to 23 have names of their own, and any other number is just "simple".
  switch (header.value) {
    case 20:
      return "boolean `false`";
    case 21:
      return "boolean `true`";
    case 22:
      return "null";
    case 23:
      return "undefined";
    default:
      return "simple";
  }
}

DecodeError DecodeError::invalid_type(const Header& found, std::string_view expected) {
  return semantic("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::End:
      return "unexpected end of input";
    case Kind::Syntax:
      return "syntax error at offset " + std::to_string(offset_);
    case Kind::Semantic:
      return "semantic error: " + text_;
    case Kind::RecursionLimit:
      return "recursion limit exceeded";
  }
  return {};
}

Decoded<ByteView> Reader::take(std::uint64_t length) {
  // Compares against the bytes that remain rather than adding position_ + length, so a huge
  // claimed length cannot overflow the sum.
  if (length > input_.size() - position_) return unexpected(DecodeError::end());
  ByteView out = input_.subspan(position_, static_cast<std::size_t>(length));
  position_ += static_cast<std::size_t>(length);
  return out;
}

Decoded<std::uint64_t> Reader::argument(std::uint8_t info) {
  if (info < 24) return info;
  const std::size_t width = std::size_t{1} << (info - 24);  // 24..27: 1, 2, 4, 8 bytes
  ByteView bytes = GRELK_TRY(take(width));
  std::uint64_t value = 0;
  // Big-endian: the bytes 0x01 0x00 give 256.
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

Decoded<Header> Reader::pull() {
  Header header;
  header.offset = position_;
  const std::uint8_t initial = GRELK_TRY(take(1))[0];
  const auto major = static_cast<std::uint8_t>(initial >> 5);
  const auto info = static_cast<std::uint8_t>(initial & 0x1f);
  // Values 28 to 30 are reserved in every major type.
  if (info >= 28 && info <= 30) return unexpected(DecodeError::syntax(header.offset));

  constexpr Header::Type kTypes[] = {Header::Type::Unsigned, Header::Type::Negative, Header::Type::Bytes,
                                     Header::Type::Text,     Header::Type::Array,    Header::Type::Map,
                                     Header::Type::Tag,      Header::Type::Simple};
  // major is the top three bits, 0 to 7, so the index always falls inside the eight-entry table.
  header.type = kTypes[major];
  if (major == 7) {
    if (info == kIndefinite) {
      header.type = Header::Type::Break;
    } else if (info >= 25) {
      header.type = Header::Type::Float;
      // A float's 2, 4 or 8 bytes are consumed but not decoded.
      GRELK_TRY(take(std::size_t{1} << (info - 24)));
    } else {
      header.value = GRELK_TRY(argument(info));
      // A simple value below 32 has only the one-byte form.
      if (info == 24 && header.value < 32) return unexpected(DecodeError::syntax(header.offset));
    }
    return header;
  }
  if (info == kIndefinite) {
    // Only byte strings, text, arrays and maps (major types 2 to 5) may have an indefinite length.
    if (major < 2 || major > 5) return unexpected(DecodeError::syntax(header.offset));
    header.indefinite = true;
    return header;
  }
  header.value = GRELK_TRY(argument(info));
  return header;
}

Decoded<Header> Reader::value_from(Header header) {
  while (header.type == Header::Type::Tag) header = GRELK_TRY(pull());
  if (header.type == Header::Type::Break) return unexpected(DecodeError::syntax(header.offset));
  return header;
}

Decoded<Header> Reader::peek() {
  // position_ is restored whether pull succeeds or fails.
  const std::size_t start = position_;
  auto header = pull();
  position_ = start;
  return header;
}

template <typename Chunk>
Decoded<void> Reader::for_each_chunk(const Header& header, Chunk chunk) {
  const bool text = header.type == Header::Type::Text;
  auto one = [&](const Header& piece) -> Decoded<void> {
    ByteView content = GRELK_TRY(take(piece.value));
    // Each chunk of a text string is whole UTF-8 on its own.
    if (text && !utf8::is_valid(as_text(content))) return unexpected(DecodeError::syntax(piece.offset));
    chunk(content);
    return {};
  };
  if (!header.indefinite) return one(header);
  for (;;) {
    const Header piece = GRELK_TRY(pull());
    if (piece.type == Header::Type::Break) return {};
    if (piece.type != header.type || piece.indefinite) return unexpected(DecodeError::syntax(piece.offset));
    GRELK_TRY_VOID(one(piece));
  }
}

Decoded<Bytes> Reader::read_bytes(const Header& header) {
  Bytes out;
  GRELK_TRY_VOID(for_each_chunk(header, [&](ByteView piece) { append(out, piece); }));
  return out;
}

Decoded<ByteView> Reader::read_definite(const Header& header) {
  ByteView content;
  // For a definite header the single piece is the whole content, a view into the input with no
  // copy.
  GRELK_TRY_VOID(for_each_chunk(header, [&](ByteView piece) { content = piece; }));
  return content;
}

Decoded<std::string> Reader::read_text(const Header& header) {
  std::string out;
  GRELK_TRY_VOID(for_each_chunk(header, [&](ByteView piece) { out += as_text(piece); }));
  return out;
}

Decoded<void> Reader::enter() {
  // Refuses a 257th open container; depth_ counts the containers entered and not yet left.
  if (depth_ == kNestingLimit) return unexpected(DecodeError::recursion_limit());
  ++depth_;
  return {};
}

Decoded<void> Reader::skip(const Header& header) {
  using Type = Header::Type;
  switch (header.type) {
    case Type::Bytes:
    case Type::Text:
      return for_each_chunk(header, [](ByteView) {});
    case Type::Tag:
      return skip(GRELK_TRY(value_from(header)));
    case Type::Break:
      return unexpected(DecodeError::syntax(header.offset));
    case Type::Array:
    case Type::Map:
      break;
    default:
      return {};
  }
  GRELK_TRY_VOID(enter());
  // A map entry is a key and a value, so each pass reads two items where an array reads one.
  const std::uint64_t items_per_entry = header.type == Type::Map ? 2 : 1;
  // Indefinite containers run until a break. In a definite one a break reaches the recursive skip
  // and is malformed there.
  for (std::uint64_t entry = 0; header.indefinite || entry < header.value; ++entry) {
    Header item = GRELK_TRY(pull());
    if (header.indefinite && item.type == Type::Break) break;
    GRELK_TRY_VOID(skip(item));
    for (std::uint64_t i = 1; i < items_per_entry; ++i) GRELK_TRY_VOID(skip(GRELK_TRY(pull())));
  }
  leave();
  return {};
}

}  // namespace grelk::ceremony::cbor
