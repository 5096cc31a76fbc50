#pragma once
// UTF-8 as every layer reads it: well-formed sequences only (no overlong
// forms, no surrogates, nothing above U+10FFFF), and the Unicode White_Space
// property.

#include <cstddef>
#include <string>
#include <string_view>

namespace grelk::utf8 {

// The bytes at an offset: one well-formed character, or else the longest
// start of one that something cuts short (Unicode's "maximal subpart", the
// unit that one U+FFFD replaces when text is repaired).
struct Sequence {
  enum class Fault {
    kNone,
    kFirstByte,      // the first byte starts no character
    kFollowingByte,  // the byte after `length` bytes cannot follow them
    kEnd,            // the text ends inside the character
  };
  std::size_t length = 1;  // at least 1
  Fault fault = Fault::kNone;

  bool valid() const { return fault == Fault::kNone; }
};
Sequence sequence_at(std::string_view text, std::size_t i);

// Decodes the character at `i` and moves `i` past it; an invalid sequence
// yields U+FFFD and moves past its first byte only.
char32_t next_code_point(std::string_view text, std::size_t& i);
void append(std::string& out, char32_t code_point);
bool is_valid(std::string_view text);

bool is_white_space(char32_t code_point);
// A control character: C0 (U+0000 to U+001F), DEL (U+007F) or C1 (U+0080 to
// U+009F), the ones a terminal may act on instead of showing.
bool is_control(char32_t code_point);
// Whether the text holds a control character; bytes that are not UTF-8 are
// none (they read as U+FFFD).
bool has_control(std::string_view text);
// Unicode's Alphabetic property, or a number (general category Nd, Nl or No):
// a letter or digit of any script.
bool is_alphanumeric(char32_t code_point);
// `text` without white-space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace grelk::utf8
