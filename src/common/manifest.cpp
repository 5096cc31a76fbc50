#include "common/manifest.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <span>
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

// A value as the reader names it in a refusal: its kind, and the value
// itself when it is a scalar.
struct Seen {
  enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;

  static Seen of(Type type) {
    Seen seen;
    seen.type = type;
    return seen;
  }
};

using Decoded = Result<void, std::string>;

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// How the reader names a value it did not expect.
std::string unexpected_text(const Seen& n) {
  switch (n.type) {
    case Seen::Type::Null: return "null";
    case Seen::Type::Bool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Seen::Type::Signed: return "integer `" + std::to_string(n.signed_value) + "`";
    case Seen::Type::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Seen::Type::Float: return "floating point `" + number_text(n.float_value) + "`";
    case Seen::Type::String: return "string " + debug_quote(n.text);
    case Seen::Type::Array: return "sequence";
    case Seen::Type::Object: return "map";
  }
  return "value";
}

Decoded invalid_type(const Seen& n, std::string_view expected) {
  return unexpected("invalid type: " + unexpected_text(n) + ", expected " + std::string(expected));
}

template <typename T>
Decoded decode_unsigned(const Seen& n, T& out, std::string_view name) {
  if (n.type == Seen::Type::Unsigned) {
    if (n.unsigned_value > std::numeric_limits<T>::max()) {
      return unexpected("invalid value: " + unexpected_text(n) + ", expected " + std::string(name));
    }
    out = static_cast<T>(n.unsigned_value);
    return {};
  }
  if (n.type == Seen::Type::Signed) {
    return unexpected("invalid value: " + unexpected_text(n) + ", expected " + std::string(name));
  }
  return invalid_type(n, name);
}

Decoded decode_string(Seen& n, std::string& out) {
  if (n.type != Seen::Type::String) return invalid_type(n, "a string");
  out = std::move(n.text);
  return {};
}

Decoded decode_bool(const Seen& n, bool& out) {
  if (n.type != Seen::Type::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}

Decoded decode_time(const Seen& n, UtcTime& out) {
  if (n.type != Seen::Type::String) return invalid_type(n, "an RFC 3339 formatted date and time string");
  // A space may stand for the "T".
  auto time = core::parse_rfc3339(n.text, {.space_separator = true});
  if (!time) return unexpected(time.error());
  out = *time;
  return {};
}

Decoded backup_type_from_text(const std::string& text, BackupType& out) {
  for (std::size_t i = 0; i < std::size(kTypeTexts); ++i) {
    if (text == kTypeTexts[i]) {
      out = static_cast<BackupType>(i);
      return {};
    }
  }
  return unexpected("unknown variant `" + text + "`, expected one of `full`, `caonly`, `configonly`, `preupgrade`");
}

// What the reader takes a value for, by where it stands.
enum class Want : std::uint8_t {
  Skip,  // the value of an unknown key, and everything inside it
  Manifest,
  Version,
  CreatedAt,
  SourceDir,
  GrelkVersion,
  Files,
  Checksum,
  Encrypted,
  BackupType,
  Variant,  // the value of a backup type given as {"name": null}
  Entry,    // one file of the files map
  Path,
  EntryChecksum,
  Size,
  Mode,
  Sensitive,
};

struct FieldRule {
  std::string_view name;
  bool optional;  // may be absent or null
  Want want;
};

// A record given as an object (fields by name) or as an array (fields in order).
struct RecordRule {
  std::string_view name;
  std::span<const FieldRule> fields;
};

constexpr FieldRule kManifestFields[] = {
    {"version", false, Want::Version},   {"created_at", false, Want::CreatedAt},
    {"source_dir", false, Want::SourceDir}, {"grelk_version", false, Want::GrelkVersion},
    {"files", false, Want::Files},       {"checksum", false, Want::Checksum},
    {"encrypted", false, Want::Encrypted}, {"backup_type", false, Want::BackupType},
};
constexpr FieldRule kEntryFields[] = {
    {"path", false, Want::Path}, {"checksum", false, Want::EntryChecksum}, {"size", false, Want::Size},
    {"mode", true, Want::Mode},  {"sensitive", false, Want::Sensitive},
};
constexpr RecordRule kManifestRecord{"BackupManifest", kManifestFields};
constexpr RecordRule kEntryRecord{"FileInfo", kEntryFields};

struct Slot {
  Want want = Want::Skip;
  bool optional = false;
};

// Reads the manifest from the parser's events as they come: no tree is
// built, the value of an unknown key is passed over without being kept,
// and each file entry goes into the map once its object closes. What is
// held is the manifest being filled, the entry being read and at most
// three open containers (manifest, files, entry). The first refusal is
// kept while the parse goes on to the end, so that a syntax error anywhere
// is told first, as when the whole text was parsed before it was read.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  BackupManifest manifest;
  std::string syntax_error;
  std::optional<std::string> refusal;

  bool null() override { return scalar(Seen{}); }
  bool boolean(bool v) override {
    Seen seen = Seen::of(Seen::Type::Bool);
    seen.boolean = v;
    return scalar(std::move(seen));
  }
  bool number_integer(number_integer_t v) override {
    Seen seen = Seen::of(Seen::Type::Signed);
    seen.signed_value = v;
    return scalar(std::move(seen));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Seen seen = Seen::of(Seen::Type::Unsigned);
    seen.unsigned_value = v;
    return scalar(std::move(seen));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Seen seen = Seen::of(Seen::Type::Float);
    seen.float_value = v;
    return scalar(std::move(seen));
  }
  bool string(string_t& v) override {
    if (passing_over()) return true;
    Seen seen = Seen::of(Seen::Type::String);
    // Copied, not taken: a string made from the text holds just its
    // length, where the parser's buffer has grown by doubling (a checksum
    // of 64 digits would keep 120), and a manifest keeps a million of them.
    seen.text = std::string(v);
    return scalar(std::move(seen));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Seen::Type::Object); }
  bool start_array(std::size_t) override { return open(Seen::Type::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (passing_over()) return true;
    Open& o = open_.back();
    switch (o.kind) {
      case Open::Kind::Record:
        o.next = Slot{};
        for (std::size_t i = 0; i < o.rule->fields.size(); ++i) {
          const FieldRule& field = o.rule->fields[i];
          if (field.name != k) continue;
          if (o.seen & (1u << i)) return refuse(unexpected("duplicate field `" + k + "`"));
          o.seen |= 1u << i;
          o.next = Slot{field.want, field.optional};
          break;
        }
        break;
      case Open::Kind::Files: entry_key_ = std::string(k); break;  // copied as a string's text above
      case Open::Kind::Variant:
        if (o.count++ == 0) variant_name_ = std::move(k);
        break;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string what = ex.what();
    auto end = what.find("] ");
    syntax_error = end == std::string::npos ? what : what.substr(end + 2);
    return false;
  }

 private:
  // A container the reader looks into.
  struct Open {
    enum class Kind { Record, Files, Variant };
    explicit Open(Kind k, const RecordRule* r = nullptr, bool a = false) : kind(k), rule(r), array(a) {}
    Kind kind;
    const RecordRule* rule = nullptr;
    bool array = false;
    std::uint32_t seen = 0;   // a record's fields met, by their bit
    std::size_t count = 0;    // a record's items so far (array form), a variant's members
    Slot next;                // an object's: what the value after the last key is taken for
  };

  // Inside a value passed over, or after a refusal: the events only move
  // the parse on.
  bool passing_over() const { return refusal || skipped_depth_ > 0; }

  bool refuse(Decoded decoded) {
    if (!decoded && !refusal) refusal = std::move(decoded).error();
    return true;
  }

  // What the value now arriving is taken for.
  Slot slot() {
    if (open_.empty()) return Slot{Want::Manifest, false};
    Open& o = open_.back();
    switch (o.kind) {
      case Open::Kind::Record:
        if (!o.array) return o.next;
        if (const std::size_t i = o.count++; i < o.rule->fields.size()) {
          return Slot{o.rule->fields[i].want, o.rule->fields[i].optional};
        }
        return Slot{};  // counted for the length the refusal names
      case Open::Kind::Files: return Slot{Want::Entry, false};
      case Open::Kind::Variant: return Slot{o.count == 1 ? Want::Variant : Want::Skip, false};
    }
    return Slot{};
  }

  bool scalar(Seen v) {
    if (passing_over()) return true;
    const Slot s = slot();
    if (s.optional && v.type == Seen::Type::Null) return true;
    return refuse(take(s.want, v));
  }

  // A scalar value, or the kind of a container where a scalar is wanted.
  Decoded take(Want want, Seen& v) {
    switch (want) {
      case Want::Skip: return {};
      case Want::Manifest: return invalid_type(v, "struct " + std::string(kManifestRecord.name));
      case Want::Entry: return invalid_type(v, "struct " + std::string(kEntryRecord.name));
      case Want::Files: return invalid_type(v, "a map");
      case Want::BackupType:
        if (v.type != Seen::Type::String) return invalid_type(v, "enum BackupType");
        return backup_type_from_text(v.text, manifest.backup_type);
      case Want::Variant: variant_value_ = std::move(v); return {};
      case Want::Version: return decode_unsigned(v, manifest.version, "u32");
      case Want::CreatedAt: return decode_time(v, manifest.created_at);
      case Want::SourceDir:
        if (v.type != Seen::Type::String) return invalid_type(v, "path string");
        manifest.source_dir = v.text;
        return {};
      case Want::GrelkVersion: return decode_string(v, manifest.grelk_version);
      case Want::Checksum: return decode_string(v, manifest.checksum);
      case Want::Encrypted: return decode_bool(v, manifest.encrypted);
      case Want::Path: return decode_string(v, entry_.path);
      case Want::EntryChecksum: return decode_string(v, entry_.checksum);
      case Want::Size: return decode_unsigned(v, entry_.size, "u64");
      case Want::Mode: {
        std::uint32_t mode = 0;
        GRELK_TRY_VOID(decode_unsigned(v, mode, "u32"));
        entry_.mode = mode;
        return {};
      }
      case Want::Sensitive: return decode_bool(v, entry_.sensitive);
    }
    return {};
  }

  bool open(Seen::Type type) {
    if (passing_over()) {
      if (!refusal) ++skipped_depth_;
      return true;
    }
    const bool array = type == Seen::Type::Array;
    Seen seen = Seen::of(type);
    switch (const Slot s = slot(); s.want) {
      case Want::Skip: ++skipped_depth_; return true;
      case Want::Manifest:
        open_.emplace_back(Open::Kind::Record, &kManifestRecord, array);
        return true;
      case Want::Entry:
        entry_ = FileInfo{};
        open_.emplace_back(Open::Kind::Record, &kEntryRecord, array);
        return true;
      case Want::Files:
        if (array) return refuse(take(s.want, seen));
        open_.emplace_back(Open::Kind::Files);
        return true;
      case Want::BackupType:
        if (array) return refuse(take(s.want, seen));
        open_.emplace_back(Open::Kind::Variant);
        return true;
      case Want::Variant:
        variant_value_ = std::move(seen);
        ++skipped_depth_;
        return true;
      default: return refuse(take(s.want, seen));
    }
  }

  bool close() {
    if (refusal) return true;
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    const Open o = open_.back();
    open_.pop_back();
    switch (o.kind) {
      case Open::Kind::Record: {
        const auto& fields = o.rule->fields;
        if (o.array && o.count != fields.size()) {
          return refuse(unexpected("invalid length " + std::to_string(o.count) + ", expected struct " +
                                   std::string(o.rule->name) + " with " + std::to_string(fields.size()) +
                                   " elements"));
        }
        for (std::size_t i = 0; i < fields.size() && !o.array; ++i) {
          if (!(o.seen & (1u << i)) && !fields[i].optional) {
            return refuse(unexpected("missing field `" + std::string(fields[i].name) + "`"));
          }
        }
        // A repeated key: the later entry wins. The keys mostly come in
        // order, so each goes in at the end.
        if (o.rule == &kEntryRecord) {
          manifest.files.insert_or_assign(manifest.files.end(), std::move(entry_key_), std::move(entry_));
        }
        return true;
      }
      case Open::Kind::Files: return true;
      case Open::Kind::Variant:
        if (o.count != 1) return refuse(invalid_type(Seen::of(Seen::Type::Object), "enum BackupType"));
        refuse(backup_type_from_text(variant_name_, manifest.backup_type));
        if (!refusal && variant_value_.type != Seen::Type::Null) {
          refuse(invalid_type(variant_value_, "unit variant"));
        }
        return true;
    }
    return true;
  }

  std::vector<Open> open_;
  std::size_t skipped_depth_ = 0;  // containers open inside a value passed over
  FileInfo entry_;
  std::string entry_key_;
  std::string variant_name_;
  Seen variant_value_;
};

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
  // Written once, in place: the text of tens of thousands of entries is
  // many megabytes, each of its pages a fault when it is first touched.
  std::string out;
  out.reserve(text.size() + m.files.size() * 256);
  out.append(text, 0, at);
  out += "\n  \"files\": {";
  try {
    const char* separator = "\n    ";
    for (const auto& [key, info] : m.files) {
      out += separator;
      separator = ",\n    ";
      out += ordered_json(key).dump();
      out += ": {\n      \"path\": ";
      out += ordered_json(info.path).dump();
      out += ",\n      \"checksum\": ";
      out += ordered_json(info.checksum).dump();
      out += ",\n      \"size\": ";
      out += std::to_string(info.size);
      if (info.mode) {
        out += ",\n      \"mode\": ";
        out += std::to_string(*info.mode);
      }
      out += ",\n      \"sensitive\": ";
      out += info.sensitive ? "true" : "false";
      out += "\n    }";
    }
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::json(e.what()));
  }
  out += "\n  },";
  out.append(text, at + empty_files.size());
  return out;
}

Result<BackupManifest, Error> manifest_from_json(std::string_view text) {
  // A manifest is four levels deep (manifest, files, entry, value); anything
  // far deeper is an attack on the reader, refused before it costs memory.
  if (core::json_nests_too_deep(text)) {
    return unexpected(Error::json("nesting deeper than " + std::to_string(core::kMaxJsonNesting) + " levels"));
  }
  ManifestReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(Error::json(e.what()));
  }
  if (!ok) return unexpected(Error::json(reader.syntax_error.empty() ? "invalid JSON" : reader.syntax_error));
  if (reader.refusal) return unexpected(Error::json(*reader.refusal));
  BackupManifest manifest = std::move(reader.manifest);
  return manifest;
}

}  // namespace grelk::common
