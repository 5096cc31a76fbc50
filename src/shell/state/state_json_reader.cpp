// Reading state.json. A document without faults is read in one pass of
// simdjson's on-demand parser over the text as it was read, each text
// unescaped straight into its record and every member the format does not
// know skipped without being built: a large state is mostly certificate
// and key texts, and copying them all into a tree first cost more than the
// rest of the reading, and an unknown member may be any size. A skipped
// value is still checked to the end, so the pass accepts only what the
// full reading accepts. Any form the pass does not take (the array forms,
// a repeated member, a value of another type, a syntax error) makes it give
// up, and the full reading decides: simdjson's DOM parser checks the syntax
// and builds the tree, and the walk below applies the format's rules
// (required, optional and repeated members, value types, the array forms)
// and words the error. The DOM keeps no source positions, so an error
// remembers the path to the offending value and its line and column are
// found afterwards from the text (state_json_positions.h).

#include <openssl/crypto.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "common/state_names.h"
#include "core/debug_text.h"
#include "core/huge_pages.h"
#include "shell/state/rfc3339.h"
#include "shell/state/state_json.h"
#include "shell/state/state_json_positions.h"

namespace grelk::shell {
namespace {

namespace dom = simdjson::dom;
namespace od = simdjson::ondemand;
using simdjson::dom::element_type;

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// ---------------------------------------------------------------------------
// The walk

struct Failure {
  std::string text;
  std::vector<std::uint32_t> path;
};

class Walk {
 public:
  std::vector<std::uint32_t> path;
  std::optional<Failure> failure;
  // The record being read, as its messages name it: CA "root-1a2b3c4d".
  std::string record;

  // Records the failure at the current path; always false.
  bool fail(std::string text) {
    failure = Failure{std::move(text), path};
    return false;
  }

  bool invalid_type(dom::element e, std::string_view expected) {
    return fail("invalid type: " + describe(e) + ", expected " + std::string(expected));
  }

  static std::string describe(dom::element e) {
    switch (e.type()) {
      case element_type::STRING: return "string " + debug_quote(e.get_string().value_unsafe());
      case element_type::INT64: return "integer `" + std::to_string(e.get_int64().value_unsafe()) + "`";
      case element_type::UINT64: return "integer `" + std::to_string(e.get_uint64().value_unsafe()) + "`";
      case element_type::DOUBLE: {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", e.get_double().value_unsafe());
        std::string text = buffer;
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        return "floating point `" + text + "`";
      }
      case element_type::BOOL: return e.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
      case element_type::NULL_VALUE: return "null";
      case element_type::OBJECT: return "map";
      case element_type::ARRAY: return "sequence";
    }
    return "value";
  }
};

// The on-demand pass. It has no messages: every read returns false on
// anything but the writer's own form, and the full reading takes over.
class Quick {
 public:
  Quick(od::parser& parser, const char* text, const ConsumedText& consumed)
      : parser_(parser), text_(text), consumed_(consumed) {}
  Quick(const Quick&) = delete;
  Quick& operator=(const Quick&) = delete;
  // The scratch held key texts.
  ~Quick() { OPENSSL_cleanse(scratch_.data(), scratch_.size()); }

  // The unescaped text of a string value, valid until the next call. It
  // is unescaped into one reused buffer, so the texts are copied once, into
  // their records.
  bool string(od::value& v, std::string_view& out) {
    const std::size_t room = room_for(v);
    if (scratch_.size() < room) {
      OPENSSL_cleanse(scratch_.data(), scratch_.size());
      scratch_.assign(room, 0);
    }
    return unescape(v, scratch_.data(), out);
  }

  // Passes over a value the format does not know, checking it as the full
  // reading would (its syntax, escapes, numbers and atoms) and keeping
  // nothing of it: no tree, whatever its size. Deeper nesting than this
  // pass follows is left to the full reading, which has its own limit.
  bool skip(od::value& v, std::size_t depth = 0) {
    od::json_type type{};
    if (depth == kSkipDepth || v.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (v.get_object().get(object) != simdjson::SUCCESS) return false;
        for (auto member : object) {
          od::field field;
          std::string_view key;
          if (std::move(member).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS ||
              !skip(field.value(), depth + 1)) {
            return false;
          }
        }
        return true;
      }
      case od::json_type::array: {
        od::array array;
        if (v.get_array().get(array) != simdjson::SUCCESS) return false;
        for (auto element : array) {
          od::value value;
          if (std::move(element).get(value) != simdjson::SUCCESS || !skip(value, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string: {
        std::string_view text;
        return string(v, text);
      }
      case od::json_type::number: {
        od::number number;
        return v.get_number().get(number) == simdjson::SUCCESS;
      }
      case od::json_type::boolean: {
        bool value = false;
        return v.get_bool().get(value) == simdjson::SUCCESS;
      }
      case od::json_type::null: {
        bool null = false;
        return v.is_null().get(null) == simdjson::SUCCESS && null;
      }
    }
    return false;
  }

  // Skips the value of a member the format does not know. Its key, once
  // unescaped, must not be one the format knows: "c\u0061s" is "cas" to
  // the full reading, so a document holding it beside "cas" repeats a
  // member.
  template <typename Known>
  bool skip_unknown(od::field& field, Known known) {
    std::string_view key;
    return field.unescaped_key().get(key) == simdjson::SUCCESS && !known(key) && skip(field.value());
  }

  // A string value as the text `out`. A long one (a stored CRL runs to
  // megabytes) is unescaped straight into it rather than through the
  // scratch buffer, which would otherwise grow to its size only to be
  // copied from once.
  template <typename Text>
  bool text(od::value& v, Text& out) {
    std::string_view text;
    const std::size_t room = room_for(v);
    if (room <= kLongText) {
      if (!string(v, text)) return false;
      out.assign(text.data(), text.size());
      return true;
    }
    out.resize(room);
    if (!unescape(v, reinterpret_cast<std::uint8_t*>(out.data()), text)) return false;
    out.resize(text.size());
    return true;
  }

 private:
  static constexpr std::size_t kLongText = std::size_t{64} << 10;
  static constexpr std::size_t kSkipDepth = 64;

  // What the unescaper may write for the value: its raw length plus the
  // parser's padding.
  static std::size_t room_for(od::value& v) { return v.raw_json_token().size() + simdjson::SIMDJSON_PADDING; }

  // Unescapes the string value into `dst`, which has room_for(v) bytes.
  bool unescape(od::value& v, std::uint8_t* dst, std::string_view& out) {
    od::raw_json_string raw;
    return v.get_raw_json_string().get(raw) == simdjson::SUCCESS &&
           parser_.unescape(raw, dst).get(out) == simdjson::SUCCESS;
  }

  od::parser& parser_;
  std::vector<std::uint8_t> scratch_;

 public:
  // Says that the pass has read the text up to `here` and reads nothing
  // before it again: it only ever goes forward.
  void passed(const char* here) const {
    if (consumed_) consumed_(static_cast<std::size_t>(here - text_));
  }

 private:
  const char* text_;
  const ConsumedText& consumed_;
};

// ---- values

bool is_null(dom::element e) { return e.type() == element_type::NULL_VALUE; }
bool is_null(od::value& v) {
  bool null = false;
  return v.is_null().get(null) == simdjson::SUCCESS && null;
}

bool read_text(Walk& w, dom::element e, std::string& out) {
  if (e.type() != element_type::STRING) return w.invalid_type(e, "a string");
  const std::string_view text = e.get_string().value_unsafe();
  out.assign(text.data(), text.size());
  return true;
}

bool read_secret(Walk& w, dom::element e, SecretString& out) {
  if (e.type() != element_type::STRING) return w.invalid_type(e, "a string");
  const std::string_view text = e.get_string().value_unsafe();
  out.assign(text.data(), text.size());
  return true;
}

// A CA id or a shell serial: each names a directory below the state
// directory (<id>/, certs/<serial>/, crls/<id>/), so one that the file
// system would not receive as one entry of its directory is refused here,
// before any command could build a path from it. The shell only makes such
// names.
bool read_name(Walk& w, dom::element e, std::string& out, std::string_view field) {
  if (!read_text(w, e, out)) return false;
  if (common::is_entry_name(out)) return true;
  return w.fail(w.record + ": " + std::string(field) + " " + debug_quote(out) + " is not one plain directory name");
}

bool read_u64(Walk& w, dom::element e, std::uint64_t& out) {
  switch (e.type()) {
    case element_type::UINT64: out = e.get_uint64().value_unsafe(); return true;
    case element_type::INT64: {
      const std::int64_t value = e.get_int64().value_unsafe();
      if (value < 0) return w.fail("invalid value: integer `" + std::to_string(value) + "`, expected u64");
      out = static_cast<std::uint64_t>(value);
      return true;
    }
    default: return w.invalid_type(e, "u64");
  }
}

bool read_bool(Walk& w, dom::element e, bool& out) {
  if (e.type() != element_type::BOOL) return w.invalid_type(e, "a boolean");
  out = e.get_bool().value_unsafe();
  return true;
}

bool read_time(Walk& w, dom::element e, core::UtcDateTime& out) {
  if (e.type() != element_type::STRING) return w.invalid_type(e, "an RFC 3339 formatted date and time string");
  auto parsed = parse_rfc3339(e.get_string().value_unsafe());
  if (!parsed) return w.fail(parsed.error());
  out = *parsed;
  return true;
}

bool read_text(Quick& q, od::value& v, std::string& out) { return q.text(v, out); }
bool read_name(Quick& q, od::value& v, std::string& out, std::string_view) {
  return q.text(v, out) && common::is_entry_name(out);
}
bool read_secret(Quick& q, od::value& v, SecretString& out) { return q.text(v, out); }

bool read_u64(Quick&, od::value& v, std::uint64_t& out) { return v.get_uint64().get(out) == simdjson::SUCCESS; }

bool read_bool(Quick&, od::value& v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }

bool read_time(Quick& q, od::value& v, core::UtcDateTime& out) {
  std::string_view text;
  if (!q.string(v, text)) return false;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

// An enumeration written as its name, or as a one-member object
// {"Name": null}.
template <typename T, std::size_t N>
bool read_variant(Walk& w, dom::element e, const std::array<std::string_view, N>& names,
                  std::optional<T> (*from_name)(std::string_view), T& out) {
  std::string_view name;
  if (e.type() == element_type::STRING) {
    name = e.get_string().value_unsafe();
  } else if (e.type() == element_type::OBJECT) {
    dom::object object = e.get_object().value_unsafe();
    if (object.size() != 1) {
      return w.fail("invalid length " + std::to_string(object.size()) + ", expected map with a single key");
    }
    const dom::key_value_pair member = *object.begin();
    name = member.key;
    if (member.value.type() != element_type::NULL_VALUE) {
      w.path.push_back(0);
      return w.invalid_type(member.value, "unit variant");
    }
  } else {
    return w.invalid_type(e, "string or map");
  }
  if (auto value = from_name(name)) {
    out = *value;
    return true;
  }
  std::string expected = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) expected += ", ";
    expected += "`" + std::string(names[i]) + "`";
  }
  return w.fail("unknown variant `" + std::string(name) + "`, expected " + expected);
}

std::optional<CaType> ca_type_of(std::string_view name) { return ca_type_from_name(name); }

bool read_ca_type(Walk& w, dom::element e, CaType& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"Root", "Intermediate", "Software"};
  return read_variant(w, e, kNames, &ca_type_of, out);
}

bool read_algorithm(Walk& w, dom::element e, core::AlgorithmId& out) {
  static const std::array<std::string_view, 8> kNames = [] {
    std::array<std::string_view, 8> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = core::state_text(core::kAllAlgorithms[i]);
    return names;
  }();
  return read_variant(w, e, kNames, &core::from_state_text, out);
}

// The writer writes an enumeration as its name.
template <typename T>
bool read_variant(Quick& q, od::value& v, std::optional<T> (*from_name)(std::string_view), T& out) {
  std::string_view name;
  if (!q.string(v, name)) return false;
  auto value = from_name(name);
  if (value) out = *value;
  return value.has_value();
}

bool read_ca_type(Quick& q, od::value& v, CaType& out) { return read_variant(q, v, &ca_type_of, out); }
bool read_algorithm(Quick& q, od::value& v, core::AlgorithmId& out) {
  return read_variant(q, v, &core::from_state_text, out);
}

// An optional value: missing or null leaves it absent.
template <typename Reader, typename Value, typename T, typename Read>
bool read_optional(Reader& w, Value& e, std::optional<T>& out, Read read) {
  if (is_null(e)) {
    out.reset();
    return true;
  }
  T value{};
  if (!read(w, e, value)) return false;
  out = std::move(value);
  return true;
}

// ---- records

// A field's two readers: one for the full reading, one for the on-demand pass.
template <typename Record>
struct Field {
  std::string_view name;
  bool optional;
  bool (*read)(Walk&, dom::element, Record&);
  bool (*quick)(Quick&, od::value&, Record&);
};

// A record is an object of its fields, or an array of their values in field
// order; the array may end after `min_array_length` values (the optional
// fields that the writer leaves out when absent).
template <typename Record, std::size_t N>
bool read_record(Walk& w, dom::element e, std::string_view struct_name, const std::array<Field<Record>, N>& fields,
                 std::size_t min_array_length, Record& out) {
  if (e.type() == element_type::ARRAY) {
    dom::array array = e.get_array().value_unsafe();
    const std::size_t count = array.size();
    if (count < min_array_length || count > N) {
      return w.fail("invalid length " + std::to_string(count) + ", expected " + std::string(struct_name) + " with " +
                    std::to_string(N) + " elements");
    }
    std::uint32_t index = 0;
    for (dom::element value : array) {
      w.path.push_back(index);
      if (!fields[index].read(w, value, out)) return false;
      w.path.pop_back();
      ++index;
    }
    return true;
  }
  if (e.type() != element_type::OBJECT) return w.invalid_type(e, struct_name);

  std::uint32_t seen = 0;
  std::uint32_t index = 0;
  const dom::object object = e.get_object().value_unsafe();
  for (dom::key_value_pair member : object) {
    w.path.push_back(index++);
    for (std::size_t f = 0; f < N; ++f) {
      if (fields[f].name != member.key) continue;
      if (seen & (1u << f)) return w.fail("duplicate field `" + std::string(fields[f].name) + "`");
      seen |= 1u << f;
      if (!fields[f].read(w, member.value, out)) return false;
      break;
    }
    w.path.pop_back();
  }
  for (std::size_t f = 0; f < N; ++f) {
    if (!(seen & (1u << f)) && !fields[f].optional) {
      return w.fail("missing field `" + std::string(fields[f].name) + "`");
    }
  }
  return true;
}

// The object form with known fields only, each once, the required ones all there.
template <typename Record, std::size_t N>
bool read_record(Quick& q, od::value& v, const std::array<Field<Record>, N>& fields, Record& out) {
  od::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  std::uint32_t seen = 0;
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return false;
    const od::raw_json_string key = field.key();
    std::size_t f = 0;
    while (f < N && !(key == fields[f].name)) ++f;
    if (f == N) {
      const auto known = [&](std::string_view name) {
        return std::any_of(fields.begin(), fields.end(), [&](const Field<Record>& field) { return field.name == name; });
      };
      if (!q.skip_unknown(field, known)) return false;
      continue;
    }
    if (seen & (1u << f)) return false;
    seen |= 1u << f;
    od::value value = field.value();
    if (!fields[f].quick(q, value, out)) return false;
  }
  for (std::size_t f = 0; f < N; ++f) {
    if (!(seen & (1u << f)) && !fields[f].optional) return false;
  }
  return true;
}

// Both readers of a field from one expression of `w` (the reader), `e` (the
// value) and `r` (the record).
#define FIELD(Record, name, optional, ...)                                                         \
  Field<Record> {                                                                                  \
    #name, optional, [](Walk& w, dom::element e, Record& r) -> bool { return __VA_ARGS__; },      \
        [](Quick& w, od::value& e, Record& r) -> bool { return __VA_ARGS__; }                      \
  }
#define TEXT_FIELD(Record, name) FIELD(Record, name, false, read_text(w, e, r.name))
#define OPTIONAL_FIELD(Record, name, read)                                                                      \
  FIELD(Record, name, true, read_optional(w, e, r.name, [](auto& w2, auto& e2, auto& out) { return read(w2, e2, out); }))
#define OPTIONAL_TEXT_FIELD(Record, name) OPTIONAL_FIELD(Record, name, read_text)
#define NAME_FIELD(Record, name) FIELD(Record, name, false, read_name(w, e, r.name, #name))
#define OPTIONAL_NAME_FIELD(Record, name) \
  FIELD(Record, name, true,               \
        read_optional(w, e, r.name, [](auto& w2, auto& e2, auto& out) { return read_name(w2, e2, out, #name); }))
#define TIME_FIELD(Record, name) FIELD(Record, name, false, read_time(w, e, r.name))
#define U64_FIELD(Record, name) FIELD(Record, name, false, read_u64(w, e, r.name))

const std::array<Field<StoredCa>, 13> kCaFields = {
    NAME_FIELD(StoredCa, id),
    TEXT_FIELD(StoredCa, common_name),
    FIELD(StoredCa, ca_type, false, read_ca_type(w, e, r.ca_type)),
    FIELD(StoredCa, algorithm, false, read_algorithm(w, e, r.algorithm)),
    TIME_FIELD(StoredCa, created_at),
    TIME_FIELD(StoredCa, expires_at),
    OPTIONAL_NAME_FIELD(StoredCa, parent_id),
    U64_FIELD(StoredCa, serial_counter),
    OPTIONAL_TEXT_FIELD(StoredCa, certificate_pem),
    OPTIONAL_FIELD(StoredCa, private_key_pem, read_secret),
    OPTIONAL_TEXT_FIELD(StoredCa, tpm_key_id),
    OPTIONAL_TEXT_FIELD(StoredCa, tpm_device),
    OPTIONAL_TEXT_FIELD(StoredCa, tpm_blob_dir),
};

const std::array<Field<StoredCertificate>, 14> kCertificateFields = {
    NAME_FIELD(StoredCertificate, serial),
    TEXT_FIELD(StoredCertificate, subject_cn),
    TEXT_FIELD(StoredCertificate, subject_dn),
    NAME_FIELD(StoredCertificate, issuer_id),
    FIELD(StoredCertificate, algorithm, false, read_algorithm(w, e, r.algorithm)),
    TEXT_FIELD(StoredCertificate, profile),
    TIME_FIELD(StoredCertificate, not_before),
    TIME_FIELD(StoredCertificate, not_after),
    TIME_FIELD(StoredCertificate, created_at),
    FIELD(StoredCertificate, revoked, false, read_bool(w, e, r.revoked)),
    OPTIONAL_FIELD(StoredCertificate, revoked_at, read_time),
    OPTIONAL_TEXT_FIELD(StoredCertificate, revocation_reason),
    OPTIONAL_TEXT_FIELD(StoredCertificate, certificate_pem),
    OPTIONAL_FIELD(StoredCertificate, private_key_pem, read_secret),
};

const std::array<Field<StoredCrl>, 6> kCrlFields = {
    NAME_FIELD(StoredCrl, ca_id),       U64_FIELD(StoredCrl, crl_number),    TIME_FIELD(StoredCrl, this_update),
    TIME_FIELD(StoredCrl, next_update), U64_FIELD(StoredCrl, revoked_count), OPTIONAL_TEXT_FIELD(StoredCrl, crl_pem),
};

#undef FIELD
#undef TEXT_FIELD
#undef OPTIONAL_FIELD
#undef OPTIONAL_TEXT_FIELD
#undef NAME_FIELD
#undef OPTIONAL_NAME_FIELD
#undef TIME_FIELD
#undef U64_FIELD

bool read_one(Walk& w, dom::element e, StoredCa& out) { return read_record(w, e, "struct StoredCa", kCaFields, 10, out); }
bool read_one(Walk& w, dom::element e, StoredCertificate& out) {
  return read_record(w, e, "struct StoredCertificate", kCertificateFields, 12, out);
}
bool read_one(Walk& w, dom::element e, StoredCrl& out) { return read_record(w, e, "struct StoredCrl", kCrlFields, 6, out); }

// An object of records; its keys become the map keys unchanged. A repeated
// key is refused: one of the two records would be lost at the next save.
// Each key is a CA id or a shell serial, checked as the records' own are
// (read_name). `kind` names a record in messages.
template <typename Map>
bool read_map(Walk& w, dom::element e, std::string_view kind, std::string_view member_name, Map& out) {
  if (e.type() != element_type::OBJECT) return w.invalid_type(e, "a map");
  std::uint32_t index = 0;
  const dom::object object = e.get_object().value_unsafe();
  for (dom::key_value_pair member : object) {
    w.path.push_back(index++);
    w.record = std::string(kind) + " " + debug_quote(member.key);
    typename Map::mapped_type record{};
    if (!read_one(w, member.value, record)) return false;
    if (!common::is_entry_name(member.key)) {
      return w.fail(w.record + ": its key in \"" + std::string(member_name) + "\" is not one plain directory name");
    }
    // The writer emits sorted keys, so the end is nearly always the right hint.
    const std::size_t before = out.size();
    out.try_emplace(out.end(), std::string(member.key), std::move(record));
    if (out.size() == before) return w.fail("duplicate key `" + std::string(member.key) + "`");
    w.path.pop_back();
  }
  return true;
}

bool read_document(Walk& w, dom::element e, PersistedState& out) {
  static constexpr std::array<std::string_view, 3> kMembers = {"cas", "certificates", "crls"};
  auto read_member = [&](std::size_t which, dom::element value) {
    switch (which) {
      case 0: return read_map(w, value, "CA", kMembers[0], out.cas);
      case 1: return read_map(w, value, "certificate", kMembers[1], out.certificates);
      default: return read_map(w, value, "CRL", kMembers[2], out.crls);
    }
  };
  if (e.type() == element_type::ARRAY) {
    dom::array array = e.get_array().value_unsafe();
    if (array.size() != 3) {
      return w.fail("invalid length " + std::to_string(array.size()) +
                    ", expected struct PersistedState with 3 elements");
    }
    std::uint32_t index = 0;
    for (dom::element value : array) {
      w.path.push_back(index);
      if (!read_member(index, value)) return false;
      w.path.pop_back();
      ++index;
    }
    return true;
  }
  if (e.type() != element_type::OBJECT) return w.invalid_type(e, "struct PersistedState");
  bool seen[3] = {false, false, false};
  std::uint32_t index = 0;
  const dom::object object = e.get_object().value_unsafe();
  for (dom::key_value_pair member : object) {
    w.path.push_back(index++);
    for (std::size_t m = 0; m < kMembers.size(); ++m) {
      if (kMembers[m] != member.key) continue;
      if (seen[m]) return w.fail("duplicate field `" + std::string(kMembers[m]) + "`");
      seen[m] = true;
      if (!read_member(m, member.value)) return false;
    }
    w.path.pop_back();
  }
  for (std::size_t m = 0; m < kMembers.size(); ++m) {
    if (!seen[m]) return w.fail("missing field `" + std::string(kMembers[m]) + "`");
  }
  return true;
}

bool read_one(Quick& q, od::value& v, StoredCa& out) { return read_record(q, v, kCaFields, out); }
bool read_one(Quick& q, od::value& v, StoredCertificate& out) { return read_record(q, v, kCertificateFields, out); }
bool read_one(Quick& q, od::value& v, StoredCrl& out) { return read_record(q, v, kCrlFields, out); }

template <typename Map>
bool read_map(Quick& q, od::value& v, Map& out) {
  od::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return false;
    // Everything before this record's key has been read.
    q.passed(field.key().raw());
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS || !common::is_entry_name(key)) return false;
    std::string map_key(key);
    typename Map::mapped_type record{};
    od::value value = field.value();
    if (!read_one(q, value, record)) return false;
    const std::size_t before = out.size();
    out.try_emplace(out.end(), std::move(map_key), std::move(record));
    if (out.size() == before) return false;
  }
  return true;
}

// simdjson indexes a document in an array of four bytes for each of its
// bytes, filled from the front as the first stage reads: at 100,000
// certificates some 27 MB of it, faulted in 4 KiB at a time. The parser's
// implementation is the one place that sees that array as it is made, so
// it is wrapped: everything goes to the best one this processor has, and
// the index of a large document is asked for huge pages. Advice only.
// `grelk-shell -c status` at 100,000 certificates took 0.78 times as long
// (226 ms against 290, 15 alternating runs), its peak 2 MiB higher; where
// page faults are cheap the same pages are zeroed in fewer faults.
class HugePageIndexes final : public simdjson::implementation {
 public:
  explicit HugePageIndexes(const simdjson::implementation* best)
      : simdjson::implementation(best->name(), best->description(), best->required_instruction_sets()),
        best_(best) {}

  simdjson::error_code create_dom_parser_implementation(
      std::size_t capacity, std::size_t max_depth,
      std::unique_ptr<simdjson::internal::dom_parser_implementation>& made) const noexcept override {
    const simdjson::error_code error = best_->create_dom_parser_implementation(capacity, max_depth, made);
    if (error == simdjson::SUCCESS && made && made->structural_indexes && capacity >= kWorthIt) {
      // The array holds at least one index for each byte of capacity.
      core::advise_huge_pages(made->structural_indexes.get(), capacity * sizeof(std::uint32_t));
    }
    return error;
  }
  simdjson::error_code minify(const std::uint8_t* text, std::size_t size, std::uint8_t* out,
                              std::size_t& out_size) const noexcept override {
    return best_->minify(text, size, out, out_size);
  }
  bool validate_utf8(const char* text, std::size_t size) const noexcept override {
    return best_->validate_utf8(text, size);
  }

  // Makes the wrapper the implementation of every parser made from now on.
  static void install() {
    static const bool installed = [] {
      static const HugePageIndexes wrapper(simdjson::get_available_implementations().detect_best_supported());
      simdjson::get_active_implementation() = &wrapper;
      return true;
    }();
    (void)installed;
  }

 private:
  // No huge page fits the index of a smaller document.
  static constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  const simdjson::implementation* best_;
};

// The on-demand pass over the whole text: the object of the three maps,
// each once, and nothing after it.
std::optional<PersistedState> read_quickly(const char* data, std::size_t size, const ConsumedText& consumed) {
  HugePageIndexes::install();
  od::parser parser;
  od::document document;
  if (parser.iterate(data, size, size + kJsonPadding).get(document) != simdjson::SUCCESS) return std::nullopt;
  od::object root;
  if (document.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  Quick q(parser, data, consumed);
  PersistedState state;
  bool seen[3] = {false, false, false};
  for (auto member : root) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return std::nullopt;
    const od::raw_json_string key = field.key();
    od::value value = field.value();
    bool read = false;
    if (key == "cas") {
      read = !seen[0] && (seen[0] = read_map(q, value, state.cas));
    } else if (key == "certificates") {
      read = !seen[1] && (seen[1] = read_map(q, value, state.certificates));
    } else if (key == "crls") {
      read = !seen[2] && (seen[2] = read_map(q, value, state.crls));
    } else {
      read = q.skip_unknown(field, [](std::string_view name) {
        return name == "cas" || name == "certificates" || name == "crls";
      });
    }
    if (!read) return std::nullopt;
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  // Past the root object there is nothing left to read.
  const char* rest = nullptr;
  if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return state;
}

// The text followed by kJsonPadding zero bytes, wiped when released: the
// text holds private keys.
class PaddedCopy {
 public:
  explicit PaddedCopy(std::string_view text) : size_(text.size()), bytes_(new char[text.size() + kJsonPadding]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    std::memset(bytes_.get() + text.size(), 0, kJsonPadding);
  }
  PaddedCopy(const PaddedCopy&) = delete;
  PaddedCopy& operator=(const PaddedCopy&) = delete;
  ~PaddedCopy() { OPENSSL_cleanse(bytes_.get(), size_); }
  const char* data() const { return bytes_.get(); }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

Result<PersistedState, JsonError> parse_in_full(std::string_view text, const char* data);

}  // namespace

Result<PersistedState, JsonError> parse_state_json(std::string_view text, bool padded) {
  std::optional<PaddedCopy> copy;
  if (!padded) copy.emplace(text);
  const char* data = padded ? text.data() : copy->data();
  if (auto state = read_quickly(data, text.size(), {})) return std::move(*state);
  return parse_in_full(text, data);
}

std::optional<PersistedState> parse_state_json_quickly(std::string_view padded_text, const ConsumedText& consumed) {
  return read_quickly(padded_text.data(), padded_text.size(), consumed);
}

Result<PersistedState, JsonError> parse_state_json_in_full(std::string_view text) {
  const PaddedCopy copy(text);
  return parse_in_full(text, copy.data());
}

Result<PersistedState, JsonError> parse_padded_state_json_in_full(std::string_view padded_text) {
  return parse_in_full(padded_text, padded_text.data());
}

namespace {

// The DOM reading of the text, `data` with its padding: slower than the
// on-demand pass, it tells where a document is wrong.
// The DOM parser copies every string of the document, private keys
// included, into its string buffer: wiped before the parser frees it.
class WipedDomParser {
 public:
  WipedDomParser() = default;
  WipedDomParser(const WipedDomParser&) = delete;
  WipedDomParser& operator=(const WipedDomParser&) = delete;
  ~WipedDomParser() {
    // The buffer's length as the document allocates it for its capacity.
    const std::size_t capacity = parser.doc.capacity();
    if (parser.doc.string_buf && capacity != 0) {
      OPENSSL_cleanse(parser.doc.string_buf.get(),
                      SIMDJSON_ROUNDUP_N(5 * capacity / 3 + simdjson::SIMDJSON_PADDING, 64));
    }
  }
  dom::parser parser;
};

Result<PersistedState, JsonError> parse_in_full(std::string_view text, const char* data) {
  WipedDomParser wiped;
  dom::parser& parser = wiped.parser;
  dom::element root;
  if (auto code = parser.parse(data, text.size(), false).get(root); code != simdjson::SUCCESS) {
    // No position to look for: the text is not at fault.
    if (code == simdjson::MEMALLOC) return unexpected(JsonError(simdjson::error_message(code), 0, 0));
    return unexpected(json_syntax_error(text, code == simdjson::EMPTY, simdjson::error_message(code)));
  }
  Walk walk;
  PersistedState state;
  if (!read_document(walk, root, state)) {
    return unexpected(json_error_at_path(std::move(walk.failure->text), text, walk.failure->path));
  }
  return state;
}

}  // namespace

}  // namespace grelk::shell
