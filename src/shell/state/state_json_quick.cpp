#include "shell/state/state_json_quick.h"

#include <algorithm>
#include <array>

#include "core/json_huge_pages.h"
#include "shell/state/state_json_fields.h"

namespace grelk::shell::json_reading {
namespace {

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

}  // namespace

// The on-demand pass over the whole text: the object of the three maps,
// each once, and nothing after it.
std::optional<PersistedState> read_quickly(const char* data, std::size_t size, const ConsumedText& consumed) {
  core::use_huge_pages_for_json_indexes();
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
    if (key == kDocumentMembers[0]) {
      read = !seen[0] && (seen[0] = read_map(q, value, state.cas));
    } else if (key == kDocumentMembers[1]) {
      read = !seen[1] && (seen[1] = read_map(q, value, state.certificates));
    } else if (key == kDocumentMembers[2]) {
      read = !seen[2] && (seen[2] = read_map(q, value, state.crls));
    } else {
      read = q.skip_unknown(field, [](std::string_view name) {
        return std::find(kDocumentMembers.begin(), kDocumentMembers.end(), name) != kDocumentMembers.end();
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

}  // namespace grelk::shell::json_reading
