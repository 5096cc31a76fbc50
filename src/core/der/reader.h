#pragma once
// A minimal DER reader: walks TLVs of a buffer, checking that lengths are
// definite, minimal and inside the buffer. Enough to read back what we write
// and to pick fields out of certificates, requests and CRLs; full X.509
// parsing is OpenSSL's.

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/result.h"

namespace grelk::der {

struct DerError {
  std::string kind;       // e.g. "unexpected tag", "length out of bounds"
  std::size_t position;   // offset of the offending byte in the outermost buffer
  std::string message() const { return kind + " at DER byte " + std::to_string(position); }
};

struct Element {
  std::uint8_t tag = 0;
  std::size_t offset = 0;  // of the tag byte, in the outermost buffer
  ByteView content;
  ByteView whole;          // tag, length and content
};

class Reader {
 public:
  explicit Reader(ByteView data, std::size_t base_offset = 0) : data_(data), base_(base_offset) {}
  // Reads the contents of a constructed element.
  static Reader inside(const Element& element) {
    return Reader(element.content, element.offset + (element.whole.size() - element.content.size()));
  }

  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t position() const { return base_ + pos_; }
  std::optional<std::uint8_t> peek_tag() const;

  Result<Element, DerError> next();
  Result<Element, DerError> expect(std::uint8_t tag);
  // The next element if it has this tag; nothing (and no error) otherwise.
  Result<std::optional<Element>, DerError> optional(std::uint8_t tag);
  // Fails unless every byte has been read.
  Result<void, DerError> finish() const;

 private:
  ByteView data_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

// The tag and length octets at the start of `data`, checked as Reader::next
// checks them (definite, minimal), but not against the bytes that follow:
// `data` may be only the first bytes of a value, enough to reach a field
// near its start without having the rest.
struct Header {
  std::uint8_t tag = 0;
  std::size_t header_size = 0;  // tag and length octets
  std::size_t length = 0;       // of the content
};
Result<Header, DerError> read_header(ByteView data, std::size_t base_offset = 0);

// Reads exactly one element that spans the whole buffer.
Result<Element, DerError> parse_single(ByteView data);

// Dotted text of an OBJECT IDENTIFIER's content octets.
Result<std::string, DerError> decode_oid(ByteView content, std::size_t position = 0);

// Value of a small INTEGER (at most 8 content bytes).
Result<std::int64_t, DerError> decode_integer(const Element& element);

// An INTEGER's content without a leading sign-padding zero; fails on negatives.
Result<ByteView, DerError> decode_unsigned(const Element& element);

}  // namespace grelk::der
