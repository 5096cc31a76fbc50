// Reading one line of the audit log. The messages and positions follow the
// JSON reader that wrote the first logs ("missing field `hash` at line 1
// column 120"), which nlohmann cannot give: it reports no position and keeps
// the last of duplicate keys. Hence this small reader of our own.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/audit/audit_entry.h"
#include "core/audit/unicode_text.h"
#include "core/encoding/utf8.h"

namespace grelk::core {
namespace {

// Containers nested this deep are refused rather than risking the stack.
constexpr int kMaxDepth = 128;

struct ReadFailure {
  std::string message;
  std::size_t column;  // bytes of the line read when the reader stopped
};

// Each step returns this; the first failure is carried out through GRELK_TRY and GRELK_TRY_VOID up
// to entry().
template <typename T>
using Read = Result<T, ReadFailure>;

// An index here is the `field` passed to read_field, so this order must match the switch there and
// the order of the ten array elements.
constexpr std::array<std::string_view, 10> kFields = {
    "sequence", "timestamp", "action", "actor", "target", "result", "details", "previous_hash", "hash", "signature",
};

// action_value turns index i into AuditAction::Kind value i, so this order must follow that of
// Kind. `custom`, the only variant carrying text, must stay last.
constexpr std::array<std::string_view, 24> kActionKeys = {
    "certificate_issued", "certificate_revoked", "certificate_renewed", "crl_generated",
    "crl_published", "key_generated", "key_imported", "key_destroyed",
    "key_ceremony_started", "key_ceremony_completed", "ca_created", "ca_config_changed",
    "ca_disabled", "ca_enabled", "authentication_success", "authentication_failure",
    "session_created", "session_destroyed", "system_startup", "system_shutdown",
    "config_changed", "backup_created", "backup_restored", "custom",
};

// Turned into AuditResult_ by index in the same way, so the order must follow that enum.
constexpr std::array<std::string_view, 3> kResultKeys = {"success", "failure", "partial"};

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& keys) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += keys[i];
    out += '`';
  }
  return out;
}

// A JSON number as number() classifies it; only the member matching `type` is filled, and the
// others stay zero.
struct Number {
  enum class Type { Unsigned, Signed, Float } type;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // The value's description in type errors, e.g. integer `-1` or floating point `1e20`; the float
  // is written through json_float_text.
  std::string unexpected() const {
    switch (type) {
      case Type::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Type::Signed: return "integer `" + std::to_string(i) + "`";
      case Type::Float: return "floating point `" + json_float_text(f) + "`";
    }
    // Reached only if `type` holds none of the three enumerators.
    return {};
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks one line with a single byte cursor, pos_, and a nesting count, depth_, shared by the
// entry, enumerations and skipped containers. pos_ is never reset, so a second call to entry()
// starts where the first stopped.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // Accepts the entry as a JSON object or as an array of ten values, then requires that only white
  // space follows. For any other first byte, the value ahead is described in a type error; e.g.
  // the line `5` gives invalid type: integer `5`, expected struct AuditEntry at column 1.
  Read<AuditEntry> entry() {
    const int c = peek();
    // Placeholder only; both branches below overwrite it before it is read.
    Read<AuditEntry> result = unexpected(ReadFailure{});
    if (c == '{') {
      // The entry's own brace or bracket counts as the first of the kMaxDepth levels.
      GRELK_TRY_VOID(enter());
      ++pos_;
      result = object_form();
      --depth_;
    } else if (c == '[') {
      GRELK_TRY_VOID(enter());
      ++pos_;
      result = array_form();
      --depth_;
    } else {
      return unexpected(GRELK_TRY(invalid_type("struct AuditEntry")));
    }
    // Trailing text is checked only after a good entry, so a field error is reported in preference
    // to junk after the line.
    if (!result) return result;
    if (peek() != -1) return unexpected(peek_error("trailing characters"));
    return result;
  }

 private:
  // Skips JSON white space; the next byte, or -1 at the end.
  int peek() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
    // The cast through unsigned char keeps bytes 0x80 and above positive, so they never equal the
    // -1 end marker.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }

  ReadFailure error(std::string message) const { return {std::move(message), pos_}; }
  // At the end of the text pos_ equals the size, so the cap keeps the column at the length; e.g.
  // `{"sequence":1` runs out and reports column 13.
  ReadFailure peek_error(std::string message) const {
    return {std::move(message), std::min(pos_ + 1, text_.size())};
  }

  // depth_ is raised before the check, so with kMaxDepth 128 the 128th open container is refused
  // and at most 127 nest. Each caller lowers depth_ again after the matching close.
  Read<void> enter() {
    if (++depth_ >= kMaxDepth) return unexpected(peek_error("recursion limit exceeded"));
    return {};
  }

  // --- the entry --------------------------------------------------------

  Read<AuditEntry> object_form() {
    // One flag per kFields entry, used to refuse repeats of known keys and to spot missing ones;
    // unknown keys are not tracked and may repeat.
    std::array<bool, kFields.size()> seen{};
    AuditEntry entry;
    // The first pass allows `}` at once, giving an empty object; later passes need a comma before
    // each member, and a comma followed directly by `}` is refused.
    for (bool first = true;; first = false) {
      int c = peek();
      if (c == '}') break;
      if (!first) {
        if (c != ',') return unexpected(c == -1 ? peek_error("EOF while parsing an object")
                                                : peek_error("expected `,` or `}`"));
        ++pos_;
        c = peek();
        if (c == '}') return unexpected(peek_error("trailing comma"));
      }
      if (c == -1) return unexpected(peek_error(first ? "EOF while parsing an object" : "EOF while parsing a value"));
      if (c != '"') return unexpected(peek_error("key must be a string"));
      ++pos_;
      const std::string key = GRELK_TRY(string_body());
      std::size_t field = 0;
      while (field < kFields.size() && kFields[field] != key) ++field;
      if (field < kFields.size()) {
        // Reported just after the repeated key's closing quote, before its colon or value is read.
        if (seen[field]) return unexpected(error("duplicate field `" + key + "`"));
        seen[field] = true;
      }
      GRELK_TRY_VOID(colon());
      if (field < kFields.size()) {
        GRELK_TRY_VOID(read_field(entry, field));
      } else {
        // Unknown keys still need a well-formed value; skip_value checks it and keeps nothing.
        GRELK_TRY_VOID(skip_value());
      }
    }
    // The closing brace is read before a missing field is reported, so the
    // position given is the one after it.
    ++pos_;
    for (std::size_t field = 0; field < kFields.size(); ++field) {
      // target and signature may be absent, and every other field must appear. Fields are checked
      // in kFields order, so the first missing one in that order is named; e.g. {} reports
      // `sequence` at column 2.
      const bool optional = kFields[field] == "target" || kFields[field] == "signature";
      if (!seen[field] && !optional) return unexpected(error("missing field `" + std::string(kFields[field]) + "`"));
    }
    return entry;
  }

  // Reads exactly ten values in kFields order; here target and signature must be present, as null
  // or a string. A short array stops at its `]`; e.g. three values give invalid length 3, reported
  // after that bracket.
  Read<AuditEntry> array_form() {
    AuditEntry entry;
    for (std::size_t field = 0; field < kFields.size(); ++field) {
      int c = peek();
      // Every value after the first needs a comma before it. A leading comma falls through to
      // read_field, which refuses it with expected value.
      if (field != 0 && c == ',') {
        ++pos_;
        c = peek();
        if (c == ']') return unexpected(peek_error("trailing comma"));
      } else if (c == ']') {
        ++pos_;  // reported after the closing bracket, like a missing field
        return unexpected(error("invalid length " + std::to_string(field) +
                                ", expected struct AuditEntry with 10 elements"));
      } else if (c == -1) {
        return unexpected(peek_error("EOF while parsing a list"));
      } else if (field != 0) {
        return unexpected(peek_error("expected `,` or `]`"));
      }
      GRELK_TRY_VOID(read_field(entry, field));
    }
    // After the tenth value only `]` may follow; an eleventh element gives trailing characters,
    // and `,]` gives a trailing comma.
    switch (peek()) {
      case ']':
        ++pos_;
        return entry;
      case ',':
        ++pos_;
        return unexpected(peek_error(peek() == ']' ? "trailing comma" : "trailing characters"));
      case -1:
        return unexpected(peek_error("EOF while parsing a list"));
      default:
        return unexpected(peek_error("trailing characters"));
    }
  }

  // `field` indexes kFields; an index past 9 matches no case and reads nothing.
  Read<void> read_field(AuditEntry& entry, std::size_t field) {
    switch (field) {
      case 0: entry.sequence = GRELK_TRY(u64_value()); break;
      case 1: entry.timestamp = GRELK_TRY(timestamp_value()); break;
      case 2: entry.action = GRELK_TRY(action_value()); break;
      case 3: entry.actor = GRELK_TRY(string_value()); break;
      case 4: entry.target = GRELK_TRY(optional_string()); break;
      case 5: entry.result = GRELK_TRY(result_value()); break;
      case 6: entry.details = GRELK_TRY(details_value()); break;
      case 7: entry.previous_hash = GRELK_TRY(string_value()); break;
      case 8: entry.hash = GRELK_TRY(string_value()); break;
      case 9: entry.signature = GRELK_TRY(optional_string()); break;
    }
    return {};
  }

  Read<void> colon() {
    const int c = peek();
    if (c == ':') {
      ++pos_;
      return {};
    }
    // End of input between a key and its value counts as running out inside the object.
    return unexpected(peek_error(c == -1 ? "EOF while parsing an object" : "expected `:`"));
  }

  // --- typed values -----------------------------------------------------

  Read<std::uint64_t> u64_value() {
    const int c = peek();
    // For c == -1 the cast yields a non-digit, so end of input reaches invalid_type, which reports
    // EOF while parsing a value.
    if (c != '-' && !is_digit(static_cast<char>(c))) return unexpected(GRELK_TRY(invalid_type("u64")));
    const Number n = GRELK_TRY(number());
    switch (n.type) {
      case Number::Type::Unsigned: return n.u;
      // A negative integer is a wrong value of the right type, whereas a float such as 1e20 is a
      // wrong type.
      case Number::Type::Signed: return unexpected(error("invalid value: " + n.unexpected() + ", expected u64"));
      case Number::Type::Float: break;
    }
    return unexpected(error("invalid type: " + n.unexpected() + ", expected u64"));
  }

  Read<std::string> string_value() {
    if (peek() != '"') return unexpected(GRELK_TRY(invalid_type("a string")));
    ++pos_;
    return string_body();
  }

  Read<std::optional<std::string>> optional_string() {
    // Any other word starting with n, e.g. nil, fails in ident with expected ident.
    if (peek() == 'n') {
      ++pos_;
      GRELK_TRY_VOID(ident("ull"));
      return std::optional<std::string>();
    }
    return std::optional<std::string>(GRELK_TRY(string_value()));
  }

  Read<UtcDateTime> timestamp_value() {
    const std::string text = GRELK_TRY(string_value());
    // A space may stand for the "T"; a leap second (:60) is read as the
    // first instant of the next minute.
    auto time = parse_rfc3339(text, {.space_separator = true, .leap_second = true});
    // The parser's own message, e.g. input is out of range, is reported at the column just after
    // the string's closing quote.
    if (!time) return unexpected(error(time.error()));
    return *time;
  }

  Read<AuditAction> action_value() {
    // custom is the only action carrying text, and as the last key its index is size - 1.
    constexpr std::size_t kCustom = kActionKeys.size() - 1;
    std::string text;
    const std::size_t index = GRELK_TRY(enum_value(kActionKeys, kCustom, &text));
    if (index == kCustom) return AuditAction::custom(std::move(text));
    return AuditAction(static_cast<AuditAction::Kind>(index));
  }

  Read<AuditResult_> result_value() {
    // Passing kResultKeys.size() as the text variant matches no index, and text is nullptr, so
    // every result is a unit variant: "success" or {"success": null}.
    return static_cast<AuditResult_>(GRELK_TRY(enum_value(kResultKeys, kResultKeys.size(), nullptr)));
  }

  // An enumeration: a unit variant as its key in a string, or any variant
  // as an object with one member {"key": value}, where the value of a unit
  // variant is null and that of the variant `with_text` (if any) a string,
  // stored in `text`. The result is the variant's index.
  template <std::size_t N>
  Read<std::size_t> enum_value(const std::array<std::string_view, N>& keys, std::size_t with_text,
                               std::string* text) {
    const int c = peek();
    if (c == '"') {
      ++pos_;
      const std::size_t index = GRELK_TRY(variant(keys));
      // A bare string naming the text variant, e.g. "custom", lacks its text and is refused.
      if (index == with_text) return unexpected(error("invalid type: unit variant, expected newtype variant"));
      return index;
    }
    // Neither a string nor an object: nothing is consumed, and the column points at the offending
    // byte.
    if (c != '{') return unexpected(peek_error("expected ident"));
    GRELK_TRY_VOID(enter());
    ++pos_;
    if (peek() != '"') return unexpected(peek_error("expected ident"));
    ++pos_;
    const std::size_t index = GRELK_TRY(variant(keys));
    GRELK_TRY_VOID(colon());
    // The text variant takes a string; every other variant, and every variant when text is null,
    // takes only null.
    if (text != nullptr && index == with_text) {
      *text = GRELK_TRY(string_value());
    } else {
      GRELK_TRY_VOID(unit_value());
    }
    const int close = peek();
    // Only one member is allowed; a comma or anything else after the value gives expected value at
    // the cursor.
    if (close != '}') return unexpected(error(close == -1 ? "EOF while parsing an object" : "expected value"));
    ++pos_;
    // Matches the enter() above; the bare-string form never entered a level.
    --depth_;
    return index;
  }

  template <std::size_t N>
  Read<std::size_t> variant(const std::array<std::string_view, N>& keys) {
    // Compares the decoded key byte for byte, so keys are case-sensitive; the error column falls
    // just past the closing quote.
    const std::string key = GRELK_TRY(string_body());
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    return unexpected(error("unknown variant `" + key + "`, expected " + one_of(keys)));
  }

  Read<void> unit_value() {
    if (peek() != 'n') return unexpected(GRELK_TRY(invalid_type("unit")));
    ++pos_;
    return ident("ull");
  }

  // Any JSON value, kept in its canonical compact text.
  Read<std::string> details_value() {
    // Skips leading white space so the captured text starts at the value itself.
    peek();
    const std::size_t start = pos_;
    GRELK_TRY_VOID(skip_value());
    // The raw bytes that skip_value checked go to canonical_details, which settles escapes and
    // member order.
    auto canonical = canonical_details(text_.substr(start, pos_ - start));
    // A canonicalization failure is reported at the column after the whole value.
    if (!canonical) return unexpected(error(canonical.error().text()));
    return *canonical;
  }

  // The description of the value ahead in a type error, which reads past
  // the scalar values (their text goes into the message) but not past the
  // start of an array or object.
  Read<ReadFailure> invalid_type(std::string_view expected) {
    const std::string tail = ", expected " + std::string(expected);
    switch (peek()) {
      case 'n':
        ++pos_;
        GRELK_TRY_VOID(ident("ull"));
        return error("invalid type: null" + tail);
      case 't':
        ++pos_;
        GRELK_TRY_VOID(ident("rue"));
        return error("invalid type: boolean `true`" + tail);
      case 'f':
        ++pos_;
        GRELK_TRY_VOID(ident("alse"));
        return error("invalid type: boolean `false`" + tail);
      case '"': {
        ++pos_;
        const std::string text = GRELK_TRY(string_body());
        return error("invalid type: string " + audit_text::debug_literal(text) + tail);
      }
      // Containers are named without being read, so the column is the byte count before the
      // bracket; e.g. `"target":[]` in the test line reports column 93.
      case '[':
        return error("invalid type: sequence" + tail);
      case '{':
        return error("invalid type: map" + tail);
      case -1:
        return peek_error("EOF while parsing a value");
      default:
        // text_[pos_] is in range here because peek() found a byte.
        if (text_[pos_] == '-' || is_digit(text_[pos_])) {
          const Number n = GRELK_TRY(number());
          return error("invalid type: " + n.unexpected() + tail);
        }
        return peek_error("expected value");
    }
  }

  // --- JSON syntax ------------------------------------------------------

  Read<void> ident(std::string_view rest) {
    for (char expected : rest) {
      if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a value"));
      // Each byte is consumed before it is compared, so a mismatch is reported just past the wrong
      // byte.
      if (text_[pos_++] != expected) return unexpected(error("expected ident"));
    }
    return {};
  }

  // A string after its opening quote, decoded.
  Read<std::string> string_body() {
    // Bytes from 0x20 up, including high bytes, are copied unchanged with no check of their
    // encoding; only escapes are decoded.
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a string"));
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Raw bytes below 0x20 must be escaped, so a literal tab inside quotes is refused.
      if (static_cast<unsigned char>(c) < 0x20) {
        return unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a string"));
      switch (text_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = GRELK_TRY(hex_escape());
          // A trailing surrogate with no leading one before it cannot stand alone.
          if (cp >= 0xdc00 && cp <= 0xdfff) return unexpected(error("invalid unicode code point"));
          if (cp >= 0xd800 && cp <= 0xdbff) {
            // Exactly one byte left after the leading surrogate gives this message; no byte left
            // gives the lone-surrogate message below.
            if (pos_ + 1 >= text_.size() && pos_ < text_.size()) {
              return unexpected(error("unexpected end of hex escape"));
            }
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return unexpected(error("lone leading surrogate in hex escape"));
            }
            pos_ += 2;
            const char32_t low = GRELK_TRY(hex_escape());
            if (low < 0xdc00 || low > 0xdfff) return unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return unexpected(error("invalid escape"));
      }
    }
  }

  // Reads exactly four hex digits in either case, so the value is at most 0xFFFF; e.g. 00e9 gives
  // 0xE9.
  Read<char32_t> hex_escape() {
    char32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a string"));
      const char c = text_[pos_++];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return unexpected(error("invalid escape"));
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  }

  // A number at pos_ ('-' or a digit). Integers that fit 64 bits stay
  // integers, the rest become floating point, as the first writers read them.
  Read<Number> number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    if (pos_ >= text_.size()) return unexpected(error("EOF while parsing a value"));
    // A sign with no digit after it, e.g. -x, is refused with the offending byte counted as read.
    if (!is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
    const std::size_t int_start = pos_;
    // A leading zero stands alone: 01 is refused, while 0 and 0.5 are allowed.
    if (text_[pos_] == '0') {
      ++pos_;
      if (pos_ < text_.size() && is_digit(text_[pos_])) return unexpected(peek_error("invalid number"));
    } else {
      digits();
    }
    // int_start..int_end spans the integer digits without the sign, and only those digits go to
    // from_chars.
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      is_float = true;
      // A dot needs at least one digit after it, and so does an exponent, after its optional sign.
      if (digits() == 0) return unexpected(pos_ >= text_.size() ? error("EOF while parsing a value")
                                                                : peek_error("invalid number"));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      is_float = true;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return unexpected(pos_ >= text_.size() ? error("EOF while parsing a value")
                                                                : peek_error("invalid number"));
    }
    Number n{Number::Type::Float};
    if (!is_float) {
      std::uint64_t magnitude = 0;
      // from_chars reports out of range for magnitudes above 2^64 - 1, e.g. 18446744073709551616,
      // which then takes the float path below.
      auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
      (void)ptr;
      if (ec == std::errc()) {
        if (!negative) return Number{Number::Type::Unsigned, magnitude};
        // Negative zero and magnitudes beyond 64 signed bits read as floating point.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          n.type = Number::Type::Signed;
          n.i = static_cast<std::int64_t>(0 - magnitude);
          return n;
        }
      }
    }
    // strtod reads the whole literal with its sign, so -0 becomes negative zero and out-of-range
    // integers become the nearest double.
    const std::string literal(text_.substr(start, pos_ - start));
    n.f = std::strtod(literal.c_str(), nullptr);
    // Only overflow to infinity is refused, e.g. 1e400; values too small to represent are kept as
    // strtod returns them.
    if (std::isinf(n.f)) return unexpected(error("number out of range"));
    return n;
  }

  // Any value, checked and passed over.
  Read<void> skip_value() {
    // Validates any value and advances past it, keeping nothing; containers recurse through
    // skip_container, so depth_ bounds the recursion.
    const int c = peek();
    switch (c) {
      case -1: return unexpected(peek_error("EOF while parsing a value"));
      case 'n': ++pos_; return ident("ull");
      case 't': ++pos_; return ident("rue");
      case 'f': ++pos_; return ident("alse");
      case '"': ++pos_; GRELK_TRY(string_body()); return {};
      case '[': return skip_container(']');
      case '{': return skip_container('}');
      default:
        if (c == '-' || is_digit(static_cast<char>(c))) {
          GRELK_TRY(number());
          return {};
        }
        return unexpected(peek_error("expected value"));
    }
  }

  // Shared by arrays and objects: objects also need a string key and a colon before each value,
  // and the comma and trailing-comma rules match object_form.
  Read<void> skip_container(char close) {
    const bool object = close == '}';
    GRELK_TRY_VOID(enter());
    ++pos_;
    for (bool first = true;; first = false) {
      int c = peek();
      if (c == close) break;
      if (!first) {
        if (c != ',') {
          if (c == -1) return unexpected(peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list"));
          return unexpected(peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`"));
        }
        ++pos_;
        c = peek();
        if (c == close) return unexpected(peek_error("trailing comma"));
      }
      if (c == -1) {
        // Right after the opening bracket, the message names the object or list itself; after a
        // comma it names the missing value.
        return unexpected(peek_error(object && first ? "EOF while parsing an object"
                                     : object   ? "EOF while parsing a value"
                                     : first    ? "EOF while parsing a list"
                                                : "EOF while parsing a value"));
      }
      if (object) {
        if (c != '"') return unexpected(peek_error("key must be a string"));
        ++pos_;
        GRELK_TRY(string_body());
        GRELK_TRY_VOID(colon());
      }
      GRELK_TRY_VOID(skip_value());
    }
    ++pos_;
    --depth_;
    return {};
  }

  // A view only, so the text must outlive the reader.
  std::string_view text_;
  // Offset of the next unread byte; error() reports it as the column.
  std::size_t pos_ = 0;
  // Containers currently open, including the entry's own.
  int depth_ = 0;
};

}  // namespace

// A single line is read, so the line number in the error is always 1; the column comes from the
// failure.
Result<AuditEntry, AuditError> AuditEntry::from_json(std::string_view text) {
  auto entry = LineReader(text).entry();
  if (!entry) return unexpected(AuditError::serialization(entry.error().message, 1, entry.error().column));
  return std::move(entry).value();
}

}  // namespace grelk::core
