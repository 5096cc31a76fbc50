#pragma once
// PEM framing. Three line-ending styles are in use and each is part of a
// file format someone else reads byte for byte:
//  - keys: every line ends with "\n";
//  - certificates and certificate requests: every line, the last included,
//    ends with "\r\n";
//  - CRLs: lines joined with "\n", nothing after the END line.
// Base64 lines are 64 characters.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace grelk::pem {

enum class LineStyle { kKey, kCertificate, kCrl };

std::string encode(std::string_view label, ByteView der, LineStyle style);

struct Block {
  std::string label;
  Bytes der;
  // Where the block stands in the text: from the first byte of its BEGIN
  // line to just after its END line's line feed (or the text's end).
  std::size_t text_begin = 0;
  std::size_t text_end = 0;
};

// All BEGIN/END blocks of a text, in order. Lines may end in "\n" or "\r\n";
// text outside blocks is ignored. A block with an END label that does not
// match, a missing END line or invalid Base64 makes the whole parse fail with
// a short reason.
struct ParseResult {
  std::vector<Block> blocks;
  std::string error;  // empty on success
};
ParseResult parse(std::string_view text);

// The first block of a text alone, up to its END line: whatever follows is
// not read, so a damaged later block does not matter.
ParseResult parse_first(std::string_view text);

// The first block with the given label, if any block of that label parses.
std::optional<Bytes> decode_first(std::string_view text, std::string_view label);

// The DER of the text's first block, whatever its label, when that block
// parses; what follows it is not read.
std::optional<Bytes> decode_first_block(std::string_view text);

// Decodes the first block of one text after another into the same memory, so
// that reading the certificates of a large state makes no allocation for
// each. Not for keys: the Base64 it keeps is not wiped.
class BlockReader {
 public:
  // The DER of the text's first block when that block has this label, valid
  // until the next call. Nothing when the text has no block, or its first
  // block has another label, RFC 1421 headers, invalid Base64 or no END line.
  std::optional<ByteView> first(std::string_view text, std::string_view label);

  // The first `wanted` bytes of that DER (all of it when it is shorter) and
  // the DER's full size, for a field near the start of a large block: the
  // block is refused as `first` refuses it, its whole Base64 checked, but
  // only the Base64 of those bytes is decoded.
  struct Prefix {
    ByteView der;
    std::size_t size = 0;
  };
  std::optional<Prefix> first_prefix(std::string_view text, std::string_view label, std::size_t wanted);

 private:
  // Frames the block and checks its Base64, keeping the first `keep`
  // characters of it in base64_; the size of the DER it encodes.
  std::optional<std::size_t> scan(std::string_view text, std::string_view label, std::size_t keep);

  std::string base64_;
  Bytes der_;
};

}  // namespace grelk::pem
