/*
 * Checks AuditEntry::from_json against lines written by to_json, against hand-made lines in both
 * object and array form, and against malformed lines. For malformed lines the full error text,
 * including its column, must match exactly. The `with` helper derives each bad line from one valid
 * 160-byte object line by a single edit, so each expected column is a byte count into that edited
 * line. A last test nests 100,000 arrays to show that the depth limit stops the read.
 */
#include <gtest/gtest.h>

#include "core/audit/audit_entry.h"

namespace grelk::core {
namespace {

// A fixed 64-hex-digit value used as previous_hash; it is the same value the entry tests expect as
// the hash of the revocation entry.
constexpr const char* kHash = "cae3b14651928514005aad5dd30d16472392245e2b9a320faca978ee27dc3c87";

// An entry that exercises escaping in the line: a custom action holding a quote and a newline, a
// control character escaped in details, and 120.5 ms, which needs six fraction digits. Its hash is
// computed, so the entry is consistent with its own contents.
AuditEntry sample() {
  AuditEntry e;
  e.sequence = 7;
  e.timestamp = *UtcDateTime::from_civil({2025, 1, 2, 3, 4, 5, 120'500'000});
  e.action = AuditAction::custom("rotate \"signing\" key\n");
  e.actor = "admin1 (Admin)";
  e.details = R"({"a":[1,2.5,"\u0001"],"b":null})";
  e.previous_hash = kHash;
  e.hash = e.compute_hash().value();
  return e;
}

TEST(AuditEntryReader, ReadsBackWhatIsWritten) {
  AuditEntry e = sample();
  // Round trip of the sample; the second check switches to a unit action and adds a target, a
  // partial result and a signature.
  EXPECT_EQ(*AuditEntry::from_json(*e.to_json()), e);
  e.action = AuditAction::Kind::BackupRestored;
  e.target = "state";
  e.result = AuditResult_::Partial;
  e.signature = "sig";
  EXPECT_EQ(*AuditEntry::from_json(*e.to_json()), e);
}

TEST(AuditEntryReader, ObjectKeysInAnyOrderWithUnknownKeysSkipped) {
  // Keys out of order and padded with spaces, an unknown member holding nested containers, an
  // escaped slash and é in details, a +02:00 offset and the largest u64.
  const std::string line = std::string(R"({ "hash" : ")") + kHash +
                           R"(", "extra": {"deep": [1, {"x": null}]}, "details": {"z": 1, "a": "\u00e9\/"},
      "previous_hash": "", "result": "failure", "actor": "op", "action": {"custom": "x"},
      "timestamp": "2025-01-02T05:04:05.5+02:00", "sequence": 18446744073709551615, "signature": null })";
  auto e = AuditEntry::from_json(line);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->sequence, 18446744073709551615u);
  // 05:04:05.5 at +02:00 is 03:04:05.5 in UTC.
  EXPECT_EQ(e->timestamp, *UtcDateTime::from_civil({2025, 1, 2, 3, 4, 5, 500'000'000}));
  EXPECT_EQ(e->action, AuditAction::custom("x"));
  EXPECT_EQ(e->result, AuditResult_::Failure);
  EXPECT_FALSE(e->target.has_value());
  EXPECT_FALSE(e->signature.has_value());
  // details come back compact with members sorted, \/ decoded to / and é stored as its UTF-8
  // bytes.
  EXPECT_EQ(e->details, "{\"a\":\"\xc3\xa9/\",\"z\":1}");
  EXPECT_EQ(e->hash, kHash);
}

// All ten values in kFields order, with target null and the action and result in their object
// form.
TEST(AuditEntryReader, ReadsTheArrayOfTenValues) {
  auto e = AuditEntry::from_json(
      R"([3, "2025-01-02T03:04:05Z", {"crl_generated": null}, "op", null, {"partial": null}, {"n": 1}, "p", "h", "s"])");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->sequence, 3u);
  EXPECT_EQ(e->action, AuditAction(AuditAction::Kind::CrlGenerated));
  EXPECT_EQ(e->result, AuditResult_::Partial);
  EXPECT_EQ(e->details, R"({"n":1})");
  EXPECT_EQ(e->previous_hash, "p");
  EXPECT_EQ(e->signature, "s");
}

// The exact text one_of builds from the action keys, used inside the unknown-variant message.
std::string action_list() {
  return "one of `certificate_issued`, `certificate_revoked`, `certificate_renewed`, `crl_generated`, "
         "`crl_published`, `key_generated`, `key_imported`, `key_destroyed`, `key_ceremony_started`, "
         "`key_ceremony_completed`, `ca_created`, `ca_config_changed`, `ca_disabled`, `ca_enabled`, "
         "`authentication_success`, `authentication_failure`, `session_created`, `session_destroyed`, "
         "`system_startup`, `system_shutdown`, `config_changed`, `backup_created`, `backup_restored`, `custom`";
}

// A valid object line with `member` put in place of one of its members.
std::string with(const std::string& replaced, const std::string& by) {
  // The base line is 160 bytes. Dropping `,"hash":"h"` (11 bytes) leaves 149, so the missing-field
  // error, reported after the closing brace, lands at column 149.
  std::string line = R"({"sequence":1,"timestamp":"2025-01-02T03:04:05Z","action":"ca_created","actor":"op",)"
                     R"("target":null,"result":"success","details":{},"previous_hash":"","hash":"h"})";
  // Only the first occurrence is replaced; a pattern absent from the line fails the test at the
  // check below.
  const std::size_t at = line.find(replaced);
  EXPECT_NE(at, std::string::npos) << replaced;
  return line.replace(at, replaced.size(), by);
}

// Columns follow three rules. An error found after a token counts the token as read, so a missing
// field is reported after `}`. An error found at a byte counts that byte as read, so trailing x is
// at 161. A type error for a container stops before its bracket, so target [] is at 93. In the
// recursion case, the entry's brace is level 1, so the 127th `[` of details, at offset 253,
// reaches 128 and is reported at column 254.
TEST(AuditEntryReader, RefusalsCarryTheReadersMessageAndPosition) {
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {with(R"(,"hash":"h")", ""), "missing field `hash` at line 1 column 149"},
      {with(R"("timestamp":"2025-01-02T03:04:05Z",)", ""), "missing field `timestamp` at line 1 column 125"},
      {with(R"("actor":"op")", R"("actor":"op","actor":"x")"), "duplicate field `actor` at line 1 column 91"},
      {with(R"("ca_created")", R"("ca_exploded")"),
       "unknown variant `ca_exploded`, expected " + action_list() + " at line 1 column 71"},
      {with(R"("success")", R"("succeeded")"),
       "unknown variant `succeeded`, expected one of `success`, `failure`, `partial` at line 1 column 118"},
      {R"([1, "2025-01-02T03:04:05Z", "ca_created"])",
       "invalid length 3, expected struct AuditEntry with 10 elements at line 1 column 41"},
      {R"([1,"2025-01-02T03:04:05Z","ca_created","op",null,"success",{},"","h",null,5])",
       "trailing characters at line 1 column 75"},
      {with(R"("sequence":1)", R"("sequence":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {with(R"("sequence":1)", R"("sequence":"1")"), "invalid type: string \"1\", expected u64 at line 1 column 15"},
      {with(R"("sequence":1)", R"("sequence":1e20)"),
       "invalid type: floating point `1e20`, expected u64 at line 1 column 16"},
      {with(R"("actor":"op")", R"("actor":7)"), "invalid type: integer `7`, expected a string at line 1 column 80"},
      {with(R"("target":null)", R"("target":[])"), "invalid type: sequence, expected a string at line 1 column 93"},
      {with(R"("action":"ca_created")", R"("action":"custom")"),
       "invalid type: unit variant, expected newtype variant at line 1 column 66"},
      {with("03:04:05Z", "03:04:65Z"), "input is out of range at line 1 column 48"},
      {with("03:04:05Z", "03:04:05"), "premature end of input at line 1 column 47"},
      {with("03:04:05Z", "03:04:05X"), "input contains invalid characters at line 1 column 48"},
      {with(R"("details":{})", R"("details":{"a":01})"), "invalid number at line 1 column 134"},
      {with(R"("details":{})", R"("details":{"a":1,})"), "trailing comma at line 1 column 135"},
      {with(R"("details":{})", R"("details":"\x")"), "invalid escape at line 1 column 130"},
      {with(R"("details":{})", R"("details":"\ud800")"), "lone leading surrogate in hex escape at line 1 column 134"},
      {with(R"("details":{})", R"("details":[1 2])"), "expected `,` or `]` at line 1 column 131"},
      {with(R"("hash":"h"})", R"("hash":"h"}x)"), "trailing characters at line 1 column 161"},
      {R"({"sequence":1)", "EOF while parsing an object at line 1 column 13"},
      // Both are reported once the closing bracket is read.
      {"{}", "missing field `sequence` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct AuditEntry with 10 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct AuditEntry at line 1 column 1"},
      // The entry is the first of the 127 containers allowed; the 128th is refused.
      {with(R"("details":{})", "\"details\":" + std::string(200, '[') + std::string(200, ']')),
       "recursion limit exceeded at line 1 column 254"},
  };
  // message() prefixes the kind's text and appends the line and column that from_json stored.
  for (const auto& c : cases) {
    auto e = AuditEntry::from_json(c.line);
    ASSERT_FALSE(e) << c.line;
    EXPECT_EQ(e.error().kind(), AuditError::Kind::Serialization);
    EXPECT_EQ(e.error().message(), "Serialization error: " + c.message) << c.line;
  }
}

// Reading stops as soon as depth 128 is reached, so the rest of the 200,000 brackets is never
// entered.
TEST(AuditEntryReader, DeepDetailsAreRefusedWithoutExhaustingTheStack) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto e = AuditEntry::from_json(with(R"("details":{})", "\"details\":" + deep));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace grelk::core
