/*
 * Reader walks a buffer one TLV at a time through next(), which takes its checks from read_header
 * and then bounds the content, while expect and optional test the tag first. Offsets are the base
 * plus the position in the buffer, so nested readers from Reader::inside report positions in the
 * outermost buffer.
 */
#include "core/der/reader.h"

#include "core/der/writer.h"

namespace grelk::der {

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (at_end()) return std::nullopt;
  return data_[pos_];
}

Result<Header, DerError> read_header(ByteView data, std::size_t base_offset) {
  auto fail = [&](const char* kind, std::size_t at) {
    return unexpected(DerError{kind, base_offset + at});
  };
  if (data.empty()) return fail("unexpected end of data", 0);
  const std::uint8_t tag = data[0];
  // Low five bits all set mean a multi-byte tag number, which this reader does not read.
  if ((tag & 0x1f) == 0x1f) return fail("unsupported high tag number", 0);
  if (data.size() < 2) return fail("unexpected end of data", 1);
  std::size_t p = 1;
  std::uint8_t first = data[p++];
  std::size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0x80) {
    return fail("indefinite length", 1);
  } else {
    std::size_t n = first & 0x7f;
    // More length bytes than a size_t holds would shift bits out of length.
    if (n > sizeof(std::size_t)) return fail("length too large", 1);
    // Reported at data.size(), the first byte that is missing.
    if (p + n > data.size()) return fail("unexpected end of data", data.size());
    if (data[p] == 0) return fail("non-minimal length", 1);
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[p++];
    // Long forms must be needed: a zero first byte or a value under 128, as in 81 7f, is refused,
    // while 81 80 (128) passes.
    if (length < 0x80) return fail("non-minimal length", 1);
  }
  return Header{tag, p, length};
}

Result<Element, DerError> Reader::next() {
  const std::size_t start = pos_;
  const Header header = GRELK_TRY(read_header(data_.subspan(start), base_ + start));
  const std::size_t p = start + header.header_size;
  // Written as a subtraction so a huge length cannot wrap p + length; read_header keeps p within
  // data_.
  if (header.length > data_.size() - p) return unexpected(DerError{"length out of bounds", base_ + start + 1});
  Element element;
  element.tag = header.tag;
  element.offset = base_ + start;
  element.content = data_.subspan(p, header.length);
  element.whole = data_.subspan(start, header.header_size + header.length);
  // The position moves only on success, so a failed next, expect or optional leaves the reader
  // where it was.
  pos_ = p + header.length;
  return element;
}

Result<Element, DerError> Reader::expect(std::uint8_t tag) {
  if (at_end()) return unexpected(DerError{"unexpected end of data", position()});
  if (data_[pos_] != tag) return unexpected(DerError{"unexpected tag", position()});
  return next();
}

Result<std::optional<Element>, DerError> Reader::optional(std::uint8_t tag) {
  // Only an element present with this tag can fail, and then by being malformed.
  if (at_end() || data_[pos_] != tag) return std::optional<Element>();
  auto element = next();
  if (!element) return unexpected(std::move(element).error());
  return std::optional<Element>(*element);
}

Result<void, DerError> Reader::finish() const {
  if (!at_end()) return unexpected(DerError{"trailing data", position()});
  return {};
}

Result<Element, DerError> parse_single(ByteView data) {
  Reader reader(data);
  auto element = reader.next();
  if (!element) return element;
  if (auto done = reader.finish(); !done) return unexpected(done.error());
  return element;
}

Result<std::string, DerError> decode_oid(ByteView content, std::size_t position) {
  if (content.empty()) return unexpected(DerError{"empty object identifier", position});
  // A last byte with its continuation bit set leaves the final arc unfinished.
  if (content.back() & 0x80) return unexpected(DerError{"truncated object identifier", position});
  std::string out;
  std::uint64_t value = 0;
  bool first = true;
  bool fresh = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    std::uint8_t b = content[i];
    // 0x80 at the start of an arc is a leading zero group.
    if (fresh && b == 0x80) return unexpected(DerError{"non-minimal object identifier", position + i});
    // Checked before the shift: above 2^57 - 1 the next seven bits would push bits out.
    if (value > (UINT64_MAX >> 7)) return unexpected(DerError{"object identifier arc too large", position + i});
    value = (value << 7) | (b & 0x7f);
    fresh = false;
    if (b & 0x80) continue;
    if (first) {
      // The first subidentifier holds two arcs: 43 gives 1.3, and anything from 80 up goes to arc
      // 2, so 1079 gives 2.999.
      std::uint64_t a = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(value - 40 * a);
      first = false;
    } else {
      out += '.';
      out += std::to_string(value);
    }
    value = 0;
    fresh = true;
  }
  return out;
}

Result<std::int64_t, DerError> decode_integer(const Element& element) {
  if (element.tag != tag::kInteger) return unexpected(DerError{"unexpected tag", element.offset});
  const auto& c = element.content;
  if (c.empty()) return unexpected(DerError{"empty integer", element.offset});
  if (c.size() > 8) return unexpected(DerError{"integer too large", element.offset});
  // Minimal means the first byte is not just sign extension: 00 before a clear top bit, or ff
  // before a set one, is refused.
  if (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
    return unexpected(DerError{"non-minimal integer", element.offset});
  }
  // Starting from all ones sign-extends a negative value, e.g. ff 7f gives -129; with eight bytes
  // the starting bits are all shifted out.
  std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (auto b : c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

Result<ByteView, DerError> decode_unsigned(const Element& element) {
  if (element.tag != tag::kInteger) return unexpected(DerError{"unexpected tag", element.offset});
  ByteView c = element.content;
  if (c.empty()) return unexpected(DerError{"empty integer", element.offset});
  if (c[0] & 0x80) return unexpected(DerError{"negative integer", element.offset});
  if (c.size() > 1 && c[0] == 0) {
    if (!(c[1] & 0x80)) return unexpected(DerError{"non-minimal integer", element.offset});
    // The result is a view into element.content, so it is only good while the parsed buffer is.
    c = c.subspan(1);
  }
  return c;
}

}  // namespace grelk::der
