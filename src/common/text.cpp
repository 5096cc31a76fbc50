#include "common/text.h"

#include <cstdint>

namespace grelk::common {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid. On
// failure `bad` receives how many bytes form the maximal invalid prefix, so
// that one replacement character stands for it.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = k + 1;
  }
  return need + 1;
}

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char c = text[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string format_rfc3339(UtcTime time) {
  // The display form "YYYY-MM-DD HH:MM:SS[.fraction] UTC" differs from RFC
  // 3339 only in its two separators; its date holds no space.
  std::string text = core::display_text(time);
  text[text.find(' ')] = 'T';
  text.replace(text.size() - 4, 4, "Z");
  return text;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text, std::string* error) {
  auto fail = [&](const char* reason) -> std::optional<UtcTime> {
    if (error) *error = reason;
    return std::nullopt;
  };
  auto at = [&](std::size_t pos, std::string_view allowed) {
    return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
  };
  int y, mo, d, h, mi, s;
  if (!digits(text, 0, 4, y) || !at(4, "-") || !digits(text, 5, 2, mo) || !at(7, "-") ||
      !digits(text, 8, 2, d) || !at(10, "Tt ") || !digits(text, 11, 2, h) || !at(13, ":") ||
      !digits(text, 14, 2, mi) || !at(16, ":") || !digits(text, 17, 2, s)) {
    return fail(text.size() < 19 ? "premature end of input" : "input contains invalid characters");
  }
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (at(pos, ".")) {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail("input contains invalid characters");
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  int offset_seconds = 0;
  if (at(pos, "Zz")) {
    ++pos;
  } else if (at(pos, "+-")) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || !at(pos + 3, ":") || !digits(text, pos + 4, 2, om)) {
      return fail(pos + 6 > text.size() ? "premature end of input" : "input contains invalid characters");
    }
    if (oh > 23 || om > 59) return fail("input is out of range");
    offset_seconds = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return fail(pos >= text.size() ? "premature end of input" : "input contains invalid characters");
  }
  if (pos != text.size()) return fail("trailing input");

  auto local = UtcTime::from_civil({y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                                    static_cast<unsigned>(mi), static_cast<unsigned>(s), nanos});
  if (!local) return fail("input is out of range");
  local->seconds -= offset_seconds;
  return *local;
}

}  // namespace grelk::common
