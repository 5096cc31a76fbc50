/*
 * Pins down how AuditEntry is hashed and written, the text helpers it relies on, and the texts of
 * AuditError. Most tests start from revocation_entry, whose hash input and line are fixed byte for
 * byte, then change one field and compare the result. hash_input builds the bytes that
 * compute_hash hashes, while to_json writes the line. The checks cover timestamp fractions,
 * optional target and signature, custom actions, debug_literal escaping, action keys,
 * canonical_details, refusal of text that is not UTF-8, and error display forms.
 */
#include "core/audit/audit_entry.h"

#include <gtest/gtest.h>

#include "core/audit/unicode_text.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

// Dereferences the result of from_civil, so every date passed in must be a valid one.
UtcDateTime at(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
               std::uint32_t nanos) {
  return *UtcDateTime::from_civil({year, month, day, h, m, s, nanos});
}

// The revocation entry whose bytes and hash are fixed by the logs already written.
AuditEntry revocation_entry() {
  AuditEntry e;
  e.sequence = 1;
  e.timestamp = at(2025, 1, 2, 3, 4, 5, 123'000'000);
  e.action = AuditAction::Kind::CertificateRevoked;
  e.actor = "admin1 (Admin)";
  e.target = "001";
  e.result = AuditResult_::Success;
  e.details = R"({"reason":"keyCompromise"})";
  e.previous_hash = "";
  return e;
}

TEST(AuditEntry, RevocationEntryHashAndLineAreByteExact) {
  AuditEntry e = revocation_entry();
  const std::string input = e.hash_input();
  // 105 = 8 sequence bytes + 29 timestamp + 18 CertificateRevoked + 14 actor + 3 target + 7
  // Success + 26 details; the empty previous_hash adds no bytes.
  EXPECT_EQ(input.size(), 105u);
  // The sequence comes first as 8 little-endian bytes: 1 is 01 followed by seven 00 bytes.
  EXPECT_EQ(testing::to_hex(as_bytes(input.substr(0, 8))), "0100000000000000");
  // The hash input writes +00:00 where the line writes Z, and names the action and result in their
  // debug form rather than by key.
  EXPECT_EQ(input.substr(8), "2025-01-02T03:04:05.123+00:00CertificateRevokedadmin1 (Admin)001Success"
                             R"({"reason":"keyCompromise"})");
  e.hash = e.compute_hash().value();
  EXPECT_EQ(e.hash, "cae3b14651928514005aad5dd30d16472392245e2b9a320faca978ee27dc3c87");
  // Members come in kFields order, compact, with no signature member since none is set.
  EXPECT_EQ(*e.to_json(),
            R"j({"sequence":1,"timestamp":"2025-01-02T03:04:05.123Z","action":"certificate_revoked",)j"
            R"j("actor":"admin1 (Admin)","target":"001","result":"success","details":{"reason":"keyCompromise"},)j"
            R"j("previous_hash":"","hash":"cae3b14651928514005aad5dd30d16472392245e2b9a320faca978ee27dc3c87"})j");
}

// rfc3339_text omits a zero fraction; otherwise it uses the fewest of 3, 6 or 9 digits that hold
// the nanoseconds. For example, 120,500,000 needs .120500 and 5,000 needs .000005.
TEST(AuditEntry, TimeFractionHasThreeSixOrNineDigitsOrNone) {
  struct Case {
    std::uint32_t nanos;
    const char* line;
  } cases[] = {
      {0, "2025-01-02T03:04:05Z"},
      {123'000'000, "2025-01-02T03:04:05.123Z"},
      {5'000, "2025-01-02T03:04:05.000005Z"},
      {120'500'000, "2025-01-02T03:04:05.120500Z"},
      {1, "2025-01-02T03:04:05.000000001Z"},
      {999'999'999, "2025-01-02T03:04:05.999999999Z"},
  };
  for (const auto& c : cases) {
    const UtcDateTime t = at(2025, 1, 2, 3, 4, 5, c.nanos);
    EXPECT_EQ(rfc3339_text(t), c.line);
    std::string hashed = c.line;
    // The hash input uses the same fraction but ends in +00:00 instead of Z.
    hashed.replace(hashed.size() - 1, 1, "+00:00");
    AuditEntry e = revocation_entry();
    e.timestamp = t;
    EXPECT_EQ(e.hash_input().substr(8, hashed.size()), hashed);
  }
}

// An empty target and an absent one add the same nothing to the hash input, so they hash alike but
// differ from target 001. In the line, an absent target is written as null.
TEST(AuditEntry, AbsentTargetIsNullInTheLineAndNothingInTheHash) {
  AuditEntry with_empty = revocation_entry();
  with_empty.target = "";
  AuditEntry without = revocation_entry();
  without.target.reset();
  EXPECT_EQ(without.compute_hash().value(), with_empty.compute_hash().value());
  EXPECT_NE(without.compute_hash().value(), revocation_entry().compute_hash().value());
  without.hash = without.compute_hash().value();
  EXPECT_NE(without.to_json()->find(R"("target":null,)"), std::string::npos);
}

// The signature is outside the hash input and appears in the line only when set, as the last
// member. The last 20 bytes are then ,"signature":"c2ln"}.
TEST(AuditEntry, SignatureIsWrittenLastOnlyWhenPresent) {
  AuditEntry e = revocation_entry();
  EXPECT_EQ(e.to_json()->find("signature"), std::string::npos);
  const std::string unsigned_hash = e.compute_hash().value();
  e.signature = "c2ln";
  EXPECT_EQ(e.compute_hash().value(), unsigned_hash);
  const std::string line = *e.to_json();
  EXPECT_EQ(line.substr(line.size() - 20), R"(,"signature":"c2ln"})");
}

// In the hash input a custom action appears in its debug form, with the text quoted and escaped;
// in the line it appears as {"custom": text}.
TEST(AuditEntry, CustomActionIsAnObjectInTheLineAndALiteralInTheHash) {
  AuditEntry e = revocation_entry();
  e.action = AuditAction::custom("a\"b");
  EXPECT_EQ(e.action.debug(), R"(Custom("a\"b"))");
  EXPECT_NE(e.hash_input().find(R"(+00:00Custom("a\"b")admin1)"), std::string::npos);
  EXPECT_NE(e.to_json()->find(R"("action":{"custom":"a\"b"},)"), std::string::npos);
}

TEST(AuditEntry, DiagnosticLiteralEscapesWhatDoesNotPrint) {
  struct Case {
    const char* text;
    const char* literal;
  } cases[] = {
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\nnul", R"("cr\rlf\nnul")"},
      {"back\\slash it's", R"("back\\slash it's")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"e\xcc\x81", R"("e\u{301}")"},                    // combining acute accent
      {"\xc3\xa9 caf\xc3\xa9", "\"\xc3\xa9 caf\xc3\xa9\""},  // precomposed letters print
      {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},               // no-break space
      {"zw\xe2\x80\x8bsp", R"("zw\u{200b}sp")"},         // zero-width space, a format character
      {"\xc2\x85", R"("\u{85}")"},                       // next line, a control
      {"\xee\x80\x80", R"("\u{e000}")"},                 // private use
      {"\xcd\xb8", R"("\u{378}")"},                      // unassigned
      {"\xe2\x80\xa8", R"("\u{2028}")"},                 // line separator
      {"\xf0\x9f\x94\x91 key", "\"\xf0\x9f\x94\x91 key\""},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_text::debug_literal(c.text), c.literal) << c.text;
  // A string_view with an explicit length keeps the embedded zero byte, which is written as \0.
  EXPECT_EQ(audit_text::debug_literal(std::string_view("a\0b", 3)), R"("a\0b")");
}

// Each kind's key is the snake_case form used in lines; its debug name is the form seen in hash
// inputs.
TEST(AuditEntry, ActionsHaveTheirKeysAndNames) {
  struct Case {
    AuditAction::Kind kind;
    const char* key;
    const char* name;
  } cases[] = {
      {AuditAction::Kind::CertificateIssued, "certificate_issued", "CertificateIssued"},
      {AuditAction::Kind::CertificateRevoked, "certificate_revoked", "CertificateRevoked"},
      {AuditAction::Kind::CertificateRenewed, "certificate_renewed", "CertificateRenewed"},
      {AuditAction::Kind::CrlGenerated, "crl_generated", "CrlGenerated"},
      {AuditAction::Kind::CrlPublished, "crl_published", "CrlPublished"},
      {AuditAction::Kind::KeyGenerated, "key_generated", "KeyGenerated"},
      {AuditAction::Kind::KeyImported, "key_imported", "KeyImported"},
      {AuditAction::Kind::KeyDestroyed, "key_destroyed", "KeyDestroyed"},
      {AuditAction::Kind::KeyCeremonyStarted, "key_ceremony_started", "KeyCeremonyStarted"},
      {AuditAction::Kind::KeyCeremonyCompleted, "key_ceremony_completed", "KeyCeremonyCompleted"},
      {AuditAction::Kind::CaCreated, "ca_created", "CaCreated"},
      {AuditAction::Kind::CaConfigChanged, "ca_config_changed", "CaConfigChanged"},
      {AuditAction::Kind::CaDisabled, "ca_disabled", "CaDisabled"},
      {AuditAction::Kind::CaEnabled, "ca_enabled", "CaEnabled"},
      {AuditAction::Kind::AuthenticationSuccess, "authentication_success", "AuthenticationSuccess"},
      {AuditAction::Kind::AuthenticationFailure, "authentication_failure", "AuthenticationFailure"},
      {AuditAction::Kind::SessionCreated, "session_created", "SessionCreated"},
      {AuditAction::Kind::SessionDestroyed, "session_destroyed", "SessionDestroyed"},
      {AuditAction::Kind::SystemStartup, "system_startup", "SystemStartup"},
      {AuditAction::Kind::SystemShutdown, "system_shutdown", "SystemShutdown"},
      {AuditAction::Kind::ConfigChanged, "config_changed", "ConfigChanged"},
      {AuditAction::Kind::BackupCreated, "backup_created", "BackupCreated"},
      {AuditAction::Kind::BackupRestored, "backup_restored", "BackupRestored"},
  };
  for (const auto& c : cases) {
    const AuditAction action(c.kind);
    EXPECT_EQ(action.key(), c.key);
    EXPECT_EQ(action.debug(), c.name);
  }
  EXPECT_EQ(AuditAction::custom("x").key(), "custom");
  EXPECT_EQ(result_key(AuditResult_::Partial), "partial");
  EXPECT_EQ(result_debug(AuditResult_::Failure), "Failure");
}

TEST(AuditEntry, DetailsAreCompactWithMembersInByteOrder) {
  EXPECT_EQ(*canonical_details(R"( {"b": 1, "a": {"d": [true, null, 2.5, -3], "c": "x/\u00e9\u0001\n"},
                                    "B": "\ud83d\udd11"} )"),
            "{\"B\":\"\xf0\x9f\x94\x91\",\"a\":{\"c\":\"x/\xc3\xa9\\u0001\\n\",\"d\":[true,null,2.5,-3]},\"b\":1}");
  EXPECT_EQ(*canonical_details(R"({"\u00e9":1,"z":2})"), "{\"z\":2,\"\xc3\xa9\":1}");
  // Floating-point numbers in their shortest text, without exponent sign or padding.
  struct Case {
    const char* in;
    const char* out;
  } numbers[] = {
      {"1.0", "1.0"},        {"1e2", "100.0"},    {"2.5", "2.5"},           {"-0.5", "-0.5"},
      {"1e15", "1000000000000000.0"},             {"1e16", "1e16"},         {"1.5e-7", "1.5e-7"},
      {"0.0001", "0.0001"},  {"0.00001", "0.00001"}, {"0.000001", "1e-6"},
      {"123456.789e3", "123456789.0"},
      {"1.25e300", "1.25e300"},                   {"18446744073709551616", "1.8446744073709552e19"},
      {"0.1", "0.1"},        {"-0.0", "-0.0"},    {"18446744073709551615", "18446744073709551615"},
  };
  // Whole floats keep .0 up to 1e15 and switch to exponent form at 1e16, while small values switch
  // at 1e-6. An integer one past the u64 range becomes a float, while the largest u64 stays an
  // integer.
  for (const auto& c : numbers) {
    EXPECT_EQ(*canonical_details(std::string("[") + c.in + "]"), std::string("[") + c.out + "]") << c.in;
  }
  // An object cut off after its colon is refused as a serialization error.
  auto bad = canonical_details("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AuditError::Kind::Serialization);
}

// 0xFF never occurs in UTF-8, so writing the line fails rather than producing text that is not
// UTF-8.
TEST(AuditEntry, TextThatIsNotUtf8CannotBeWritten) {
  AuditEntry e = revocation_entry();
  e.actor = "admin\xff";
  auto line = e.to_json();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind(), AuditError::Kind::Serialization);
  EXPECT_EQ(line.error().message().rfind("Serialization error: ", 0), 0u);
}

// message() gives the display text and debug() the diagnostic form. The io case shows the OS text
// with os error 2 for ENOENT, as this test expects, and the serialization case appends the line
// and column.
TEST(AuditError, DisplayAndDiagnosticForms) {
  struct Case {
    AuditError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {AuditError::io(IoError(ENOENT)), "IO error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {AuditError::serialization("missing field `hash`", 1, 40),
       "Serialization error: missing field `hash` at line 1 column 40",
       "Serialization(Error(\"missing field `hash`\", line: 1, column: 40))"},
      {AuditError::chain_broken(3, "aa", "bb"), "Hash chain verification failed at entry 3: expected aa, got bb",
       "ChainBroken { entry: 3, expected: \"aa\", found: \"bb\" }"},
      {AuditError::invalid_format("Lock poisoned"), "Invalid log format: Lock poisoned",
       "InvalidFormat(\"Lock poisoned\")"},
      {AuditError::empty(), "Log is empty", "Empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace grelk::core
