#pragma once
// A small CBOR (RFC 8949) writer: definite lengths only, and every integer,
// length and count in its shortest form, so the same calls always give the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace grelk::ceremony::cbor {

class Writer {
 public:
  void unsigned_integer(std::uint64_t value) { head(0, value); }
  void bytes(ByteView content);
  void text(std::string_view content);
  // The header of an array of `count` items or a map of `count` entries;
  // the items follow.
  void array(std::size_t count) { head(4, count); }
  void map(std::size_t count) { head(5, count); }
  void null() { out_.push_back(0xf6); }

  Bytes take() { return std::move(out_); }

 private:
  void head(std::uint8_t major, std::uint64_t argument);

  Bytes out_;
};

}  // namespace grelk::ceremony::cbor
