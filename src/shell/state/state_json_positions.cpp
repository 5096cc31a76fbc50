// Where a state.json text is wrong, found from the text alone once a
// reading has failed (see state_json_positions.h).

#include "shell/state/state_json_positions.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace grelk::shell {
namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column after the first `offset` bytes: the column counts the
// bytes read on the last line.
Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

// Walks a text already known to be valid JSON.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  // The offset just after the value reached by `path`: at each level the
  // index of an object's member or of an array's element.
  std::size_t end_of(const std::vector<std::uint32_t>& path) {
    std::size_t pos = skip_space(0);
    for (std::uint32_t index : path) {
      const char open = text_[pos];
      pos = skip_space(pos + 1);
      for (std::uint32_t i = 0; i <= index; ++i) {
        if (open == '{') {
          pos = skip_space(skip_string(pos));  // key
          pos = skip_space(pos + 1);           // ':'
        }
        if (i == index) break;
        pos = skip_space(skip_value(pos));
        pos = skip_space(pos + 1);  // ','
      }
    }
    return skip_value(pos);
  }

 private:
  std::size_t skip_space(std::size_t pos) const {
    while (pos < text_.size() && (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r')) {
      ++pos;
    }
    return pos;
  }

  std::size_t skip_string(std::size_t pos) const {
    ++pos;  // opening quote
    while (pos < text_.size() && text_[pos] != '"') pos += text_[pos] == '\\' ? 2 : 1;
    return pos + 1;
  }

  std::size_t skip_value(std::size_t pos) const {
    if (pos >= text_.size()) return pos;
    const char c = text_[pos];
    if (c == '"') return skip_string(pos);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (pos < text_.size()) {
        const char d = text_[pos];
        if (d == '"') {
          pos = skip_string(pos);
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) return pos + 1;
        }
        ++pos;
      }
      return pos;
    }
    while (pos < text_.size() && std::strchr(",}] \t\r\n", text_[pos]) == nullptr) ++pos;
    return pos;
  }

  std::string_view text_;
};

// The end of the first integer outside the strings of a valid JSON text
// that neither a signed nor an unsigned 64-bit integer holds.
std::optional<std::size_t> end_of_oversized_integer(std::string_view text) {
  const auto in_number = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
      continue;
    }
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && in_number(text[end])) ++end;
    const std::string_view number = text.substr(i, end - i);
    if (number.find_first_of(".eE") == std::string_view::npos) {
      const bool negative = number.front() == '-';
      const std::string_view digits = number.substr(negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto [stop, code] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      (void)stop;
      constexpr std::uint64_t kLargestNegative = std::uint64_t{1} << 63;
      if (code == std::errc::result_out_of_range || (negative && magnitude > kLargestNegative)) return end;
    }
    i = end;
  }
  return std::nullopt;
}

// Where a text that simdjson refused is wrong, and how, from a second parser
// that tracks positions.
struct SyntaxProblem {
  std::size_t offset;
  std::string text;
};

class NullHandler {
 public:
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    std::string what = e.what();
    const auto colon = what.find(": ", what.find("column"));
    if (colon != std::string::npos) what.erase(0, colon + 2);
    // The "last read" part quotes the text around the error, which may be
    // part of a private key: it is left out.
    if (const auto start = what.find("; last read: '"); start != std::string::npos) {
      const auto expected = what.rfind("'; expected ");
      what.erase(start, expected != std::string::npos && expected >= start ? expected + 1 - start : std::string::npos);
    }
    problem = SyntaxProblem{position, std::move(what)};
    return false;
  }
  std::optional<SyntaxProblem> problem;
};

// The text with every letter, digit and base64 sign inside a string turned
// into 'a', escape sequences kept as they are. The second parser copies
// each string it reads into buffers it frees unwiped, and a private key is
// a string of such characters; replaced, they change neither whether the
// text parses nor where it fails.
std::string masked_strings(std::string_view text) {
  std::string out(text.size(), ' ');
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      out[i] = c;
      in_string = c == '"';
      continue;
    }
    if (c == '\\') {
      // The escape and what follows it, up to the four digits of \u.
      const std::size_t end = std::min(text.size(), i + (i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2));
      for (; i < end; ++i) out[i] = text[i];
      --i;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/' || c == '=';
    out[i] = plain ? 'a' : c;
    in_string = c != '"';
  }
  return out;
}

}  // namespace

JsonError json_error_at_path(std::string text, std::string_view document, const std::vector<std::uint32_t>& path) {
  const Position p = position_at(document, Locator(document).end_of(path));
  return JsonError(std::move(text), p.line, p.column);
}

JsonError json_syntax_error(std::string_view text, bool empty, std::string_view parser_message) {
  if (empty) {
    const Position p = position_at(text, text.size());
    return JsonError("EOF while parsing a value", p.line, p.column);
  }
  NullHandler handler;
  try {
    const std::string masked = masked_strings(text);
    nlohmann::json::sax_parse(masked.begin(), masked.end(), &handler);
  } catch (const std::exception&) {
    // Positioned below from whatever was recorded.
  }
  if (handler.problem) {
    // The second parser counts the byte it stopped at, or one past the end.
    const Position p = position_at(text, handler.problem->offset);
    return JsonError(handler.problem->text, p.line, p.column);
  }
  // An integer beyond 64 bits, which the second parser takes as a
  // floating-point value: placed at its end, as a value of the wrong kind is.
  if (const auto end = end_of_oversized_integer(text)) {
    const Position p = position_at(text, *end);
    return JsonError("number out of range", p.line, p.column);
  }
  // Text the second parser accepts but simdjson does not (nesting too deep):
  // reading stopped somewhere; report the end.
  const Position p = position_at(text, text.size());
  return JsonError(std::string(parser_message), p.line, p.column);
}

}  // namespace grelk::shell
