#pragma once
// The full reading of state.json, which words what is wrong with a
// document: simdjson's DOM parser checks the syntax and builds the tree,
// and the walk applies the format's rules (required, optional and repeated
// members, value types, the array forms) and words the error. The DOM keeps
// no source positions, so an error remembers the path to the offending
// value and its line and column are found afterwards from the text
// (state_json_positions.h). Shared by the readers of state_json_reader.cpp
// alone.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "core/debug_text.h"
#include "core/result.h"
#include "shell/state/records.h"
#include "shell/state/state_error.h"

namespace grelk::shell::json_reading {

namespace dom = simdjson::dom;
using simdjson::dom::element_type;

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

// ---- values: each reads `e` into `out`, or records the failure and is false.

bool is_null(dom::element e);
bool read_text(Walk& w, dom::element e, std::string& out);
bool read_secret(Walk& w, dom::element e, SecretString& out);
bool read_name(Walk& w, dom::element e, std::string& out, std::string_view field);
bool read_u64(Walk& w, dom::element e, std::uint64_t& out);
bool read_bool(Walk& w, dom::element e, bool& out);
bool read_time(Walk& w, dom::element e, core::UtcDateTime& out);
bool read_ca_type(Walk& w, dom::element e, CaType& out);
bool read_algorithm(Walk& w, dom::element e, core::AlgorithmId& out);

// The DOM reading of the text, `data` with its padding: slower than the
// on-demand pass, it tells where a document is wrong.
Result<PersistedState, JsonError> parse_in_full(std::string_view text, const char* data);

}  // namespace grelk::shell::json_reading
