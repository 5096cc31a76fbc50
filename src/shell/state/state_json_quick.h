#pragma once
// The on-demand pass over state.json: one pass of simdjson's on-demand
// parser over the text as it was read, each text unescaped straight into
// its record and every member the format does not know skipped without
// being built. Shared by the readers of state_json_reader.cpp alone.

#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "common/state_names.h"
#include "shell/state/records.h"
#include "shell/state/rfc3339.h"
#include "shell/state/state_json.h"

namespace grelk::shell::json_reading {

namespace od = simdjson::ondemand;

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

// ---- values: each reads `v` into `out`, or is false.

inline bool is_null(od::value& v) {
  bool null = false;
  return v.is_null().get(null) == simdjson::SUCCESS && null;
}

inline bool read_text(Quick& q, od::value& v, std::string& out) { return q.text(v, out); }
inline bool read_name(Quick& q, od::value& v, std::string& out, std::string_view) {
  return q.text(v, out) && common::is_entry_name(out);
}
inline bool read_secret(Quick& q, od::value& v, SecretString& out) { return q.text(v, out); }

inline bool read_u64(Quick&, od::value& v, std::uint64_t& out) { return v.get_uint64().get(out) == simdjson::SUCCESS; }

inline bool read_bool(Quick&, od::value& v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }

inline bool read_time(Quick& q, od::value& v, core::UtcDateTime& out) {
  std::string_view text;
  if (!q.string(v, text)) return false;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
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

inline bool read_ca_type(Quick& q, od::value& v, CaType& out) { return read_variant(q, v, &ca_type_from_name, out); }
inline bool read_algorithm(Quick& q, od::value& v, core::AlgorithmId& out) {
  return read_variant(q, v, &core::from_state_text, out);
}

// The on-demand pass over the whole text: the records, or nothing when the
// pass does not take the document.
std::optional<PersistedState> read_quickly(const char* data, std::size_t size, const ConsumedText& consumed);

}  // namespace grelk::shell::json_reading
