/*
 * Tests the manifest's writer and reader together, always starting from the one-entry manifest
 * that sample() builds. The writer's text is checked exactly, against a literal and against the
 * JSON library's own dump(2) of the same tree, and each written text must read back equal to what
 * was written. The reading rules are a table of texts and expected refusals. manifest_text_with()
 * makes each of those texts by editing sample()'s written text, so they depend on the layout the
 * first test pins down.
 */
#include "common/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace grelk::common {
namespace {

// Values other tests match as text: mode 0100600 octal is written as 33152 (32768 + 384), and the
// 120'000'000 nanoseconds appear as ".120Z".
BackupManifest sample() {
  BackupManifest m;
  m.created_at = *UtcTime::from_civil({2026, 12, 10, 7, 15, 0, 120'000'000});
  m.source_dir = ".grelk";
  m.grelk_version = "0.3.0-beta.9";
  // Fields in FileInfo's order: path, checksum, size, mode, sensitive.
  m.files["ca/ca.key"] = {"ca/ca.key", std::string(64, 'a'), 1704, 0100600, true};
  m.checksum = std::string(64, 'b');
  m.encrypted = true;
  m.backup_type = BackupType::CaOnly;
  return m;
}

TEST(Manifest, PrettyJsonInFieldOrder) {
  auto text = manifest_to_json(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"created_at\": \"2026-12-10T07:15:00.120Z\",\n"
            "  \"source_dir\": \".grelk\",\n"
            "  \"grelk_version\": \"0.3.0-beta.9\",\n"
            "  \"files\": {\n"
            "    \"ca/ca.key\": {\n"
            "      \"path\": \"ca/ca.key\",\n"
            "      \"checksum\": \"" + std::string(64, 'a') + "\",\n"
            "      \"size\": 1704,\n"
            "      \"mode\": 33152,\n"
            "      \"sensitive\": true\n"
            "    }\n"
            "  },\n"
            "  \"checksum\": \"" + std::string(64, 'b') + "\",\n"
            "  \"encrypted\": true,\n"
            "  \"backup_type\": \"caonly\"\n"
            "}");
  // Equality covers created_at too, so the milliseconds survive the trip through text.
  auto back = manifest_from_json(*text);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, sample());
}

TEST(Manifest, EmptyFilesModeLeftOutAndUtf8KeptAsIs) {
  BackupManifest m = sample();
  m.files.clear();
  // The quotes must come out escaped and the two-byte "é" must be kept as raw UTF-8, not escaped.
  m.source_dir = "/var/lib/gr\xC3\xA9lk \"x\"";
  auto text = manifest_to_json(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"files\": {},\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"/var/lib/gr\xC3\xA9lk \\\"x\\\"\""), std::string::npos) << *text;

  // With a mode of nullopt the entry is written with no "mode" key at all, not with a null.
  m.files["a"] = {"a", "c", 1, std::nullopt, false};
  text = manifest_to_json(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\"mode\""), std::string::npos);

  // A lone 0xFF byte is not UTF-8, so the writer refuses; message() carries the "JSON error: "
  // prefix.
  m.source_dir = "/var/\xFF";
  auto bad = manifest_to_json(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "JSON error: path contains invalid UTF-8 characters");
}

// The text is the library's own dump(2) of the whole tree, whatever the
// file names hold.
TEST(Manifest, WritesWhatTheJsonLibraryWrites) {
  BackupManifest m = sample();
  // The entries carry quotes, a backslash, control characters, the largest u64, non-ASCII text and
  // a directory mode (040755), all of which the hand-written entry text must quote exactly as the
  // library does.
  m.files["certs/01/cert.key"] = {"certs/01/cert.key", "c1", 0, 0100600, true};
  m.files["quote\"back\\slash"] = {"quote\"back\\slash", "c2", 18446744073709551615u, std::nullopt, false};
  m.files["ctl\x01\x1f\t\n\x7f"] = {"ctl\x01\x1f\t\n\x7f", "c3", 5, 040755, false};
  m.files["gr\xC3\xA9lk/\xE2\x82\xAC"] = {"gr\xC3\xA9lk/\xE2\x82\xAC", "c4", 7, 0100644, true};
  nlohmann::ordered_json doc;
  doc["version"] = m.version;
  doc["created_at"] = "2026-12-10T07:15:00.120Z";
  doc["source_dir"] = ".grelk";
  doc["grelk_version"] = m.grelk_version;
  doc["files"] = nlohmann::ordered_json::object();
  // m.files is a std::map, so keys come in sorted order here as in the writer, and the
  // ordered_json keeps that order.
  for (const auto& [key, info] : m.files) {
    nlohmann::ordered_json entry;
    entry["path"] = info.path;
    entry["checksum"] = info.checksum;
    entry["size"] = info.size;
    if (info.mode) entry["mode"] = *info.mode;
    entry["sensitive"] = info.sensitive;
    doc["files"][key] = entry;
  }
  doc["checksum"] = m.checksum;
  doc["encrypted"] = m.encrypted;
  doc["backup_type"] = "caonly";
  auto text = manifest_to_json(m);
  ASSERT_TRUE(text) << text.error().debug();
  // A mismatch means the writer's hand-built files section has drifted from dump(2).
  EXPECT_EQ(*text, doc.dump(2));
  auto back = manifest_from_json(*text);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, m);
}

// Replaces only the first occurrence, so the text given must occur in sample()'s written text.
std::string manifest_text_with(const std::string& replace, const std::string& by) {
  std::string text = *manifest_to_json(sample());
  auto at = text.find(replace);
  EXPECT_NE(at, std::string::npos) << replace;
  return text.replace(at, replace.size(), by);
}

// An unknown key may repeat, since its values are skipped without counting as fields, while a
// known key may not. The backup type is accepted as {"name": null}. Arrays stand for records and
// must hold every field.
TEST(Manifest, ReadingRules) {
  // The five items follow FileInfo's field order, with null for the optional mode.
  const std::string file_array = "[\"p\", \"c\", 1, null, false]";
  struct Case {
    std::string text;
    std::string error;  // empty: must read
  } cases[] = {
      {manifest_text_with("  \"encrypted\": true,\n", ""), "missing field `encrypted`"},
      {manifest_text_with("      \"size\": 1704,\n", ""), "missing field `size`"},
      {manifest_text_with("      \"mode\": 33152,\n", ""), ""},
      {manifest_text_with("\"mode\": 33152", "\"mode\": null"), ""},
      {manifest_text_with("  \"version\": 1,\n", "  \"version\": 1,\n  \"version\": 2,\n"), "duplicate field `version`"},
      {manifest_text_with("  \"version\": 1,\n", "  \"extra\": [1, {\"x\": null}],\n  \"version\": 1,\n  \"extra\": 3,\n"), ""},
      {manifest_text_with("\"caonly\"", "\"CaOnly\""),
       "unknown variant `CaOnly`, expected one of `full`, `caonly`, `configonly`, `preupgrade`"},
      {manifest_text_with("\"caonly\"", "{\"preupgrade\": null}"), ""},
      {manifest_text_with("\"caonly\"", "3"), "invalid type: integer `3`, expected enum BackupType"},
      {manifest_text_with("\"size\": 1704", "\"size\": -1"), "invalid value: integer `-1`, expected u64"},
      {manifest_text_with("\"mode\": 33152", "\"mode\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {manifest_text_with("\"sensitive\": true", "\"sensitive\": \"yes\""),
       "invalid type: string \"yes\", expected a boolean"},
      {manifest_text_with("\"2026-12-10T07:15:00.120Z\"", "\"2026-12-10T09:15:00.120+02:00\""), ""},
      {manifest_text_with("\"2026-12-10T07:15:00.120Z\"", "\"yesterday\""), "input contains invalid characters"},
      {manifest_text_with("\"2026-12-10T07:15:00.120Z\"", "\"2026-12-10\""), "premature end of input"},
      {manifest_text_with("\"2026-12-10T07:15:00.120Z\"", "0"),
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {manifest_text_with("  \"files\": {\n", "  \"files\": {\n    \"q\": " + file_array + ",\n"), ""},
      {manifest_text_with("  \"files\": {\n", "  \"files\": {\n    \"q\": [\"p\", \"c\", 1],\n"),
       "invalid length 3, expected struct FileInfo with 5 elements"},
      {manifest_text_with("  \"files\": {\n", "  \"files\": {\n    \"q\": 5,\n"),
       "invalid type: integer `5`, expected struct FileInfo"},
      {"[1, \"2026-12-10T07:15:00Z\", \"/s\", \"v\", {}, \"c\", false]",
       "invalid length 7, expected struct BackupManifest with 8 elements"},
      {"[1, \"2026-12-10T07:15:00Z\", \"/s\", \"v\", {}, \"c\", false, \"full\"]", ""},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct BackupManifest"},
      {*manifest_to_json(sample()) + "\n  \t", ""},
  };
  // text() is the reader's own wording without the kind prefix. A text that wrongly reads stops
  // the test at ASSERT_FALSE.
  for (const auto& c : cases) {
    auto r = manifest_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind(), Error::Kind::Json);
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(Manifest, DecodedValuesAndSyntaxErrors) {
  // 09:15 at +02:00 is 07:15Z, so the offset is applied and the result equals sample()'s time.
  auto m = manifest_from_json(manifest_text_with("\"2026-12-10T07:15:00.120Z\"", "\"2026-12-10T09:15:00.120+02:00\""));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created_at, sample().created_at);

  m = manifest_from_json(manifest_text_with("\"mode\": 33152", "\"mode\": null"));
  ASSERT_TRUE(m);
  // A null mode reads as absent, the same as a missing key.
  EXPECT_FALSE(m->files.at("ca/ca.key").mode.has_value());

  // Trailing text, a cut-off object and an empty input are each syntax errors, reported with the
  // library's position, which names a line.
  for (std::string text : {*manifest_to_json(sample()) + " x", std::string("{\"version\": "), std::string("")}) {
    auto r = manifest_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    EXPECT_NE(r.error().text().find("line"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace grelk::common
