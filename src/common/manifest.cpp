#include "common/manifest.h"

#include <cstdio>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/debug_text.h"
#include "core/encoding/json_nesting.h"
#include "core/encoding/utf8.h"
#include "core/time/date_time.h"

namespace grelk::common {
namespace {

constexpr std::string_view kTypeTexts[] = {"full", "caonly", "configonly", "preupgrade"};

// A JSON value that keeps every member of an object in order, duplicates
// included: the reading rules refuse a repeated field, which a map-based
// document would silently collapse.
struct Node {
  enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  explicit Node(Type t = Type::Null) : type(t) {}
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Taken apart by recursion, which allocates nothing: the tree is built
  // only from a text whose nesting was checked first (a few levels deep).
  ~Node() = default;
  Type type;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n{Node::Type::Bool};
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n{Node::Type::Signed};
    n.signed_value = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n{Node::Type::Unsigned};
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n{Node::Type::Float};
    n.float_value = v;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n{Node::Type::String};
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  bool key(string_t& k) override {
    open_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    auto end = what.find("] ");
    error = end == std::string::npos ? what : what.substr(end + 2);
    return false;
  }

 private:
  // Places a value where the parser stands and returns its address. Only
  // the innermost open container grows, so the addresses of the open ones
  // stay valid.
  Node* place(Node value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Node* parent = open_.back();
    if (parent->type == Node::Type::Array) {
      parent->items.push_back(std::move(value));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(value);
    return &parent->members.back().second;
  }
  bool add(Node value) {
    place(std::move(value));
    return true;
  }
  bool open(Node::Type type) {
    open_.push_back(place(Node(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Node*> open_;
};

using Decoded = Result<void, std::string>;

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// How the reader names a value it did not expect.
std::string unexpected_text(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Node::Type::Signed: return "integer `" + std::to_string(n.signed_value) + "`";
    case Node::Type::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Node::Type::Float: return "floating point `" + number_text(n.float_value) + "`";
    case Node::Type::String: return "string " + debug_quote(n.text);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

Decoded invalid_type(const Node& n, std::string_view expected) {
  return unexpected("invalid type: " + unexpected_text(n) + ", expected " + std::string(expected));
}

template <typename T>
Decoded decode_unsigned(const Node& n, T& out, std::string_view name) {
  if (n.type == Node::Type::Unsigned) {
    if (n.unsigned_value > std::numeric_limits<T>::max()) {
      return unexpected("invalid value: " + unexpected_text(n) + ", expected " + std::string(name));
    }
    out = static_cast<T>(n.unsigned_value);
    return {};
  }
  if (n.type == Node::Type::Signed) {
    return unexpected("invalid value: " + unexpected_text(n) + ", expected " + std::string(name));
  }
  return invalid_type(n, name);
}

Decoded decode_string(const Node& n, std::string& out) {
  if (n.type != Node::Type::String) return invalid_type(n, "a string");
  out = n.text;
  return {};
}

Decoded decode_bool(const Node& n, bool& out) {
  if (n.type != Node::Type::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}

Decoded decode_time(const Node& n, UtcTime& out) {
  if (n.type != Node::Type::String) return invalid_type(n, "an RFC 3339 formatted date and time string");
  // A space may stand for the "T".
  auto time = core::parse_rfc3339(n.text, {.space_separator = true});
  if (!time) return unexpected(time.error());
  out = *time;
  return {};
}

Decoded decode_backup_type(const Node& n, BackupType& out) {
  auto from_text = [&](const std::string& text) -> Decoded {
    for (std::size_t i = 0; i < std::size(kTypeTexts); ++i) {
      if (text == kTypeTexts[i]) {
        out = static_cast<BackupType>(i);
        return {};
      }
    }
    return unexpected("unknown variant `" + text +
                      "`, expected one of `full`, `caonly`, `configonly`, `preupgrade`");
  };
  if (n.type == Node::Type::String) return from_text(n.text);
  if (n.type == Node::Type::Object && n.members.size() == 1) {
    GRELK_TRY_VOID(from_text(n.members[0].first));
    if (n.members[0].second.type != Node::Type::Null) return invalid_type(n.members[0].second, "unit variant");
    return {};
  }
  return invalid_type(n, "enum BackupType");
}

struct Field {
  std::string_view name;
  bool optional;  // may be absent or null
  std::function<Decoded(const Node&)> decode;
};

// A record given as an object (fields by name) or as an array (fields in order).
Decoded decode_record(const Node& n, std::string_view record, const std::vector<Field>& fields) {
  // Only a refusal names the expected length: built then, not for each of
  // the tens of thousands of records read.
  auto expected_len = [&] {
    return "struct " + std::string(record) + " with " + std::to_string(fields.size()) + " elements";
  };
  if (n.type == Node::Type::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n.items.size()) {
        return unexpected("invalid length " + std::to_string(n.items.size()) + ", expected " + expected_len());
      }
      if (fields[i].optional && n.items[i].type == Node::Type::Null) continue;
      GRELK_TRY_VOID(fields[i].decode(n.items[i]));
    }
    if (n.items.size() > fields.size()) {
      return unexpected("invalid length " + std::to_string(n.items.size()) + ", expected " + expected_len());
    }
    return {};
  }
  if (n.type != Node::Type::Object) return invalid_type(n, "struct " + std::string(record));
  std::vector<bool> seen(fields.size());
  for (const auto& [key, value] : n.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return unexpected("duplicate field `" + key + "`");
      seen[i] = true;
      if (!(fields[i].optional && value.type == Node::Type::Null)) GRELK_TRY_VOID(fields[i].decode(value));
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) return unexpected("missing field `" + std::string(fields[i].name) + "`");
  }
  return {};
}

Decoded decode_file_info(const Node& n, FileInfo& out) {
  return decode_record(n, "FileInfo",
                       {
                           {"path", false, [&](const Node& v) { return decode_string(v, out.path); }},
                           {"checksum", false, [&](const Node& v) { return decode_string(v, out.checksum); }},
                           {"size", false, [&](const Node& v) { return decode_unsigned(v, out.size, "u64"); }},
                           {"mode", true,
                            [&](const Node& v) -> Decoded {
                              std::uint32_t mode = 0;
                              GRELK_TRY_VOID(decode_unsigned(v, mode, "u32"));
                              out.mode = mode;
                              return {};
                            }},
                           {"sensitive", false, [&](const Node& v) { return decode_bool(v, out.sensitive); }},
                       });
}

Decoded decode_files(const Node& n, std::map<std::string, FileInfo>& out) {
  if (n.type != Node::Type::Object) return invalid_type(n, "a map");
  for (const auto& [key, value] : n.members) {
    FileInfo info;
    GRELK_TRY_VOID(decode_file_info(value, info));
    // A repeated key: the later entry wins. The keys come in order, so
    // each goes in at the end.
    out.insert_or_assign(out.end(), key, std::move(info));
  }
  return {};
}

Decoded decode_manifest(const Node& n, BackupManifest& m) {
  return decode_record(
      n, "BackupManifest",
      {
          {"version", false, [&](const Node& v) { return decode_unsigned(v, m.version, "u32"); }},
          {"created_at", false, [&](const Node& v) { return decode_time(v, m.created_at); }},
          {"source_dir", false,
           [&](const Node& v) -> Decoded {
             if (v.type != Node::Type::String) return invalid_type(v, "path string");
             m.source_dir = v.text;
             return {};
           }},
          {"grelk_version", false, [&](const Node& v) { return decode_string(v, m.grelk_version); }},
          {"files", false, [&](const Node& v) { return decode_files(v, m.files); }},
          {"checksum", false, [&](const Node& v) { return decode_string(v, m.checksum); }},
          {"encrypted", false, [&](const Node& v) { return decode_bool(v, m.encrypted); }},
          {"backup_type", false, [&](const Node& v) { return decode_backup_type(v, m.backup_type); }},
      });
}

}  // namespace

std::string_view debug_name(BackupType type) {
  constexpr std::string_view kNames[] = {"Full", "CaOnly", "ConfigOnly", "PreUpgrade"};
  return kNames[static_cast<int>(type)];
}

std::string_view manifest_text(BackupType type) { return kTypeTexts[static_cast<int>(type)]; }

std::string_view file_name_word(BackupType type) {
  constexpr std::string_view kWords[] = {"full", "ca", "config", "preupgrade"};
  return kWords[static_cast<int>(type)];
}

Result<std::string, Error> manifest_to_json(const BackupManifest& m) {
  const std::string source = m.source_dir.string();
  if (!utf8::is_valid(source)) return unexpected(Error::json("path contains invalid UTF-8 characters"));
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["version"] = m.version;
  doc["created_at"] = core::rfc3339_text(m.created_at);
  doc["source_dir"] = source;
  doc["grelk_version"] = m.grelk_version;
  doc["files"] = ordered_json::object();
  doc["checksum"] = m.checksum;
  doc["encrypted"] = m.encrypted;
  doc["backup_type"] = manifest_text(m.backup_type);
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::json(e.what()));
  }
  if (m.files.empty()) return text;
  // The files are written straight into the text in the layout dump(2)
  // gives them: a tree of tens of thousands of small objects, built only
  // to be printed, took longer than the rest of the backup's bookkeeping.
  // Each text still goes through the library's own quoting.
  const std::string_view empty_files = "\n  \"files\": {},";
  const std::size_t at = text.find(empty_files);
  if (at == std::string::npos) return unexpected(Error::json("manifest layout not as expected"));
  std::string files = "\n  \"files\": {";
  files.reserve(m.files.size() * 256);
  try {
    const char* separator = "\n    ";
    for (const auto& [key, info] : m.files) {
      files += separator;
      separator = ",\n    ";
      files += ordered_json(key).dump();
      files += ": {\n      \"path\": ";
      files += ordered_json(info.path).dump();
      files += ",\n      \"checksum\": ";
      files += ordered_json(info.checksum).dump();
      files += ",\n      \"size\": ";
      files += std::to_string(info.size);
      if (info.mode) {
        files += ",\n      \"mode\": ";
        files += std::to_string(*info.mode);
      }
      files += ",\n      \"sensitive\": ";
      files += info.sensitive ? "true" : "false";
      files += "\n    }";
    }
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::json(e.what()));
  }
  files += "\n  },";
  text.replace(at, empty_files.size(), files);
  return text;
}

Result<BackupManifest, Error> manifest_from_json(std::string_view text) {
  // A manifest is four levels deep (manifest, files, entry, value); anything
  // far deeper is an attack on the reader, refused before it costs memory.
  if (core::json_nests_too_deep(text)) {
    return unexpected(Error::json("nesting deeper than " + std::to_string(core::kMaxJsonNesting) + " levels"));
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::json(e.what()));
  }
  if (!ok) return unexpected(Error::json(builder.error.empty() ? "invalid JSON" : builder.error));
  BackupManifest manifest;
  auto decoded = decode_manifest(builder.root, manifest);
  if (!decoded) return unexpected(Error::json(decoded.error()));
  return manifest;
}

}  // namespace grelk::common
