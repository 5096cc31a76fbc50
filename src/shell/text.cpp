/*
 * Decodes UTF-8 one sequence at a time and builds on it white-space measuring, trimming,
 * byte-limited truncation and the erasing of the last character. decode_at is the single
 * validator, so overlong forms, surrogates and values above U+10FFFF never count as a character
 * anywhere here. start_of_last finds where the final sequence begins by stepping back over
 * continuation bytes. white_space_length_before, trim_white_space and erase_last_character use it
 * to walk backwards through a text.
 */
#include "shell/text.h"

#include <cstdint>
#include <optional>

namespace grelk::shell {
namespace {

// One decoded code point with the number of bytes, 1 to 4, that its sequence takes.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One well-formed UTF-8 sequence at `offset` (no overlongs, no surrogates).
std::optional<Decoded> decode_at(std::string_view text, std::size_t offset) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(offset);
  if (first < 0x80) return Decoded{first, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte gives the sequence length, its payload bits and the smallest code point that
  // length may encode. A continuation byte or 0xF8 to 0xFF as the lead falls to the else branch.
  if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is invalid, so the loop below never reads past the
  // view.
  if (offset + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(offset + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80. An F5 to F7
  // lead decodes above 0x10FFFF and is rejected too.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters that attach to the one before them: combining marks, variation
// selectors, the zero-width joiner and emoji modifiers.
bool is_extending(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

std::size_t start_of_last(std::string_view text) {
  // Needs a non-empty text. The size() - start < 4 bound stops after three continuation bytes,
  // which is as far back as a four-byte lead can sit.
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
  return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = decode_at(text, i);
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

std::size_t white_space_length(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return 0;
  auto decoded = decode_at(text, offset);
  return decoded && is_white_space(decoded->code_point) ? decoded->length : 0;
}

std::size_t white_space_length_before(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  std::size_t start = start_of_last(text.substr(0, end));
  // The tail counts only if one white-space sequence starts there and reaches exactly to `end`.
  // For "x\xC2\xA0" with end 3, the start is 1 and the length 2 equals 3 - 1.
  return white_space_length(text, start) == end - start ? end - start : 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = white_space_length(text, begin)) begin += n;
  std::size_t end = text.size();
  // The end > begin check keeps the backward scan off white space already taken from the front, so
  // an all-space text yields an empty view.
  while (end > begin) {
    std::size_t n = white_space_length_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string truncate(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // For "abcdé-long-text" with max 8, the cut is 5, which is the second byte of "é". The loop
  // backs up to 4, which gives "abcd...".
  std::size_t cut = max - 3;
  // Step back to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

void erase_last_character(std::string& text) {
  while (!text.empty()) {
    std::size_t start = start_of_last(text);
    auto decoded = decode_at(text, start);
    // An invalid tail decodes to nothing and is erased as a base character on its own.
    text.erase(start);
    // Marks, joiners and modifiers go together with whatever precedes them, so the loop erases
    // again.
    if (decoded && is_extending(decoded->code_point)) continue;
    // A base character joined to the one before it by a zero-width joiner
    // belongs to the same sequence.
    if (text.size() < 3 || text.substr(text.size() - 3) != "\xE2\x80\x8D") return;
  }
}

}  // namespace grelk::shell
