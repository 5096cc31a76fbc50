#include "shell/state/state_json_walk.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/state_names.h"
#include "core/debug_text.h"
#include "shell/state/rfc3339.h"
#include "shell/state/state_json.h"
#include "shell/state/state_json_fields.h"
#include "shell/state/state_json_positions.h"

namespace grelk::shell::json_reading {

bool is_null(dom::element e) { return e.type() == element_type::NULL_VALUE; }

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

bool read_ca_type(Walk& w, dom::element e, CaType& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"Root", "Intermediate", "Software"};
  return read_variant(w, e, kNames, &ca_type_from_name, out);
}

bool read_algorithm(Walk& w, dom::element e, core::AlgorithmId& out) {
  static const std::array<std::string_view, 8> kNames = [] {
    std::array<std::string_view, 8> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = core::state_text(core::kAllAlgorithms[i]);
    return names;
  }();
  return read_variant(w, e, kNames, &core::from_state_text, out);
}

namespace {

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
  const auto& kMembers = kDocumentMembers;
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

}  // namespace

Result<PersistedState, JsonError> parse_in_full(std::string_view text, const char* data) {
  WipedDomParser wiped;
  dom::parser& parser = wiped.parser;
  dom::element root;
  if (auto code = parser.parse(data, text.size(), false).get(root); code != simdjson::SUCCESS) {
    // No position to look for: the text is not at fault.
    if (code == simdjson::MEMALLOC) return unexpected(JsonError::out_of_memory(simdjson::error_message(code)));
    return unexpected(json_syntax_error(text, code == simdjson::EMPTY, simdjson::error_message(code)));
  }
  Walk walk;
  PersistedState state;
  if (!read_document(walk, root, state)) {
    return unexpected(json_error_at_path(std::move(walk.failure->text), text, walk.failure->path));
  }
  return state;
}

}  // namespace grelk::shell::json_reading
