/*
 * Decodes, encodes and classifies UTF-8 under one rule for well-formed sequences. sequence_at
 * decides what the bytes at an offset are. next_code_point builds on it: any fault yields U+FFFD
 * and a step of a single byte. is_valid, has_control and trim_white_space all walk text through
 * next_code_point, so invalid bytes reach them as U+FFFD. is_alphanumeric asks ICU through
 * icu_library, while white space and control characters are judged from fixed code point ranges.
 */
#include "core/encoding/utf8.h"

#include <unicode/uchar.h>

#include "core/encoding/icu_library.h"

namespace grelk::utf8 {

Sequence sequence_at(std::string_view text, std::size_t i) {
  // Cast to unsigned so that the range tests against 0x80 and above hold even where char is
  // signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char first = byte(i);
  // ASCII: the default Sequence, one byte and no fault.
  if (first < 0x80) return {};
  std::size_t width = 0;
  // The second byte's range depends on the first: no overlong forms, no
  // surrogates, nothing above U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  // Lead bytes 0xc0 and 0xc1 could only start overlong forms of U+0000 to U+007F. Together with
  // continuation bytes 0x80 to 0xbf and 0xf5 to 0xff, they fall to kFirstByte.
  if (first >= 0xc2 && first <= 0xdf) {
    width = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    width = 3;
    // After 0xe0, a second byte below 0xa0 would encode a value below U+0800 in three bytes.
    if (first == 0xe0) low = 0xa0;
    // After 0xed, a second byte above 0x9f would encode a surrogate, U+D800 to U+DFFF.
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    width = 4;
    // After 0xf0, a second byte below 0x90 would encode a value below U+10000 in four bytes.
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return {1, Sequence::Fault::kFirstByte};
  }
  for (std::size_t k = 1; k < width; ++k) {
    // The length reported is the number of bytes present so far: "\xE2\x82" at the end of the text
    // gives {2, kEnd}.
    if (i + k >= text.size()) return {k, Sequence::Fault::kEnd};
    const unsigned char c = byte(i + k);
    // Only the second byte has the narrowed range; later bytes need just the 10xxxxxx form. On
    // failure, k counts the bytes before the bad one, so "\xE0\x80\xAF" gives length 1.
    if (k == 1 ? c < low || c > high : (c & 0xc0) != 0x80) return {k, Sequence::Fault::kFollowingByte};
  }
  return {width, Sequence::Fault::kNone};
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const Sequence sequence = sequence_at(text, i);
  if (!sequence.valid()) {
    ++i;
    // The step is one byte whatever the sequence's length, so a cut-short three-byte start becomes
    // one U+FFFD for each of its bytes.
    return 0xfffd;
  }
  const auto first = static_cast<unsigned char>(text[i]);
  // The payload bits of the first byte: 7, 5, 4 or 3 of them.
  char32_t cp = sequence.length == 1 ? first : first & (0x7f >> sequence.length);
  for (std::size_t k = 1; k < sequence.length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += sequence.length;
  return cp;
}

// The width follows the value's range. U+20AC, for example, becomes 0xe2 0x82 0xac.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // U+FFFD decoded from its own three bytes is valid; from one byte it is not.
    if (next_code_point(text, i) == 0xfffd && i - start != 3) return false;
  }
  // Empty text is valid.
  return true;
}

// Checked by value against a fixed list, with no call into ICU.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A lone 0x85 byte decodes as U+FFFD, not as the C1 control it would name, so only the
    // two-byte form counts.
    if (is_control(next_code_point(text, i))) return true;
  }
  return false;
}

// Alphabetic is asked first; only when that fails does the general category decide, so a number
// such as U+00BD (category No) still qualifies.
bool is_alphanumeric(char32_t cp) {
  if (icu::has_binary_property(cp, UCHAR_ALPHABETIC)) return true;
  const std::int8_t category = icu::char_type(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The forward pass stops at the first character that is not white space, including a U+FFFD that
// comes from invalid bytes.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    std::size_t next = start;
    const char32_t cp = next_code_point(text, next);
    // next != end means the bytes stepped back over are not one whole character, so the trim
    // stops. For a trailing "\xC0\xA0", the step back lands on 0xc0, which decodes one byte to
    // U+FFFD, so the overlong space stays.
    if (next != end || !is_white_space(cp)) break;
    end = start;
  }
  // When every character is white space, begin meets end and the result is empty.
  return text.substr(begin, end - begin);
}

}  // namespace grelk::utf8
