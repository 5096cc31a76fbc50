#pragma once
// A small pull reader of CBOR (RFC 8949) for the ceremony file. It hands out
// one header at a time and leaves the meaning to its caller, which is what
// the file's lenient rules need: the caller decides which types a field
// takes, how many elements of an array it reads, and what stays unread.
//
// Offsets count from the first byte given to the reader. Lengths are checked
// against the input before anything is read or allocated, so a header that
// claims more bytes than the input holds ends as "unexpected end of input".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"

namespace grelk::ceremony::cbor {

struct Header {
  enum class Type { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float, Break };

  Type type = Type::Unsigned;
  // The integer, the length or count, the tag number or the simple value.
  // A Negative header holds n of the value -1 - n.
  std::uint64_t value = 0;
  bool indefinite = false;  // Bytes, Text, Array or Map without a length
  std::size_t offset = 0;   // where the header starts
};

// What a header is, as a complaint names it: "integer `5`", "string", "map".
std::string describe(const Header& header);

class DecodeError {
 public:
  enum class Kind {
    End,             // the input ended inside the item
    Syntax,          // malformed CBOR, text that is not UTF-8 included
    Semantic,        // well-formed, but not what the reader takes
    RecursionLimit,  // maps and arrays nested deeper than the limit
  };

  static DecodeError end() { return {Kind::End, 0, {}}; }
  static DecodeError syntax(std::size_t offset) { return {Kind::Syntax, offset, {}}; }
  static DecodeError semantic(std::string text) { return {Kind::Semantic, 0, std::move(text)}; }
  static DecodeError recursion_limit() { return {Kind::RecursionLimit, 0, {}}; }
  // "invalid type: {found}, expected {expected}"
  static DecodeError invalid_type(const Header& found, std::string_view expected);

  Kind kind() const { return kind_; }
  std::size_t offset() const { return offset_; }
  // "unexpected end of input", "syntax error at offset 12",
  // "semantic error: missing field `version`", "recursion limit exceeded".
  std::string message() const;

 private:
  DecodeError(Kind kind, std::size_t offset, std::string text) : kind_(kind), offset_(offset), text_(std::move(text)) {}

  Kind kind_;
  std::size_t offset_;
  std::string text_;
};

template <typename T>
using Decoded = Result<T, DecodeError>;

class Reader {
 public:
  // Longest definite key, identifier or short string the reader's callers
  // take; longer ones are refused as the wrong type.
  static constexpr std::size_t kScratchLimit = 4096;
  // Maps and arrays open at once, the outermost included.
  static constexpr std::size_t kNestingLimit = 256;

  explicit Reader(ByteView input) : input_(input) {}

  // The next header as it is, a tag or a break included.
  Decoded<Header> pull();
  // The header of the next value: tags in front of it are skipped, and a
  // break where a value must stand is malformed.
  Decoded<Header> pull_value() { return value_from(GRELK_TRY(pull())); }
  // The same for a header already pulled.
  Decoded<Header> value_from(Header header);
  // The next header, left unread.
  Decoded<Header> peek();

  // The content of a Bytes or Text header, definite or in chunks. Text must
  // be UTF-8.
  Decoded<Bytes> read_bytes(const Header& header);
  // The content of a definite Bytes or Text header, in place.
  Decoded<ByteView> read_definite(const Header& header);
  Decoded<std::string> read_text(const Header& header);
  // Reads the rest of the value whose header was pulled: everything in it
  // must be well-formed, text UTF-8, and nesting within the limit.
  Decoded<void> skip(const Header& header);

  // Opening and closing one map or array.
  Decoded<void> enter();
  void leave() { --depth_; }

 private:
  Decoded<std::uint64_t> argument(std::uint8_t info);
  // Calls `chunk` with each piece of a string's content.
  template <typename Chunk>
  Decoded<void> for_each_chunk(const Header& header, Chunk chunk);
  Decoded<ByteView> take(std::uint64_t length);

  ByteView input_;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace grelk::ceremony::cbor
