// test-labels: interop
// A log written here is checked by an independent Python recomputation of
// the chain, as any outside verifier of the log would do it.

#include <gtest/gtest.h>

#include <string>

#include "core/audit/audit_logger.h"
#include "testing/testing.h"

namespace grelk::core {
namespace {

namespace fs = std::filesystem;

// Runs the Python checker over the log and captures its output. The tests take exit status 0 with
// "ok <count>" as a recomputed chain, and status 1 with a "line N: ..." report as a fault.
testing::CommandResult check_chain(const fs::path& log) {
  return testing::run({"/usr/bin/python3", GRELK_SOURCE_DIR "/src/core/audit/audit_chain_check.py", log.string()});
}

TEST(AuditInterop, PythonRecomputesTheChainOfALogWeWrote) {
  testing::TempDir dir;
  const fs::path path = dir / "audit.log";
  // Times with no fraction and with 3, 6 and 9 fraction digits.
  const std::uint32_t nanos[] = {0, 123'000'000, 120'500'000, 1};
  std::size_t tick = 0;
  // Each call takes the next tick. For example, the third entry (n = 2) is stamped 122 seconds
  // after the first with nanos[2], and the fifth (n = 4) wraps back to nanos[0].
  auto logger = AuditLogger::open(path, [&] {
    const std::size_t n = tick++;
    return UtcDateTime{1'735'787'045 + 61 * static_cast<std::int64_t>(n), nanos[n % 4]};
  });
  ASSERT_TRUE(logger) << logger.error().message();
  // The entries set a null target beside an empty one, and an empty custom action beside an empty
  // actor. They also use escaped and non-ASCII text, and details that are not objects. The checker
  // must rebuild the same canonical JSON for each one to match every hash.
  struct Entry {
    AuditAction action;
    std::string actor;
    std::optional<std::string> target;
    std::string details;
  } entries[] = {
      {AuditAction::Kind::CertificateRevoked, "admin1 (Admin)", "001",
       R"({"admin_cn":"admin1","admin_expires":"2026-01-01T00:00:00Z","admin_level":"Admin",)"
       R"("admin_serial":"0a1b","reason":"keyCompromise"})"},
      {AuditAction::custom("it's a \"quoted\"\tname\n\\ with e\xcc\x81 and nb\xc2\xa0sp"), "op\xc3\xa9", std::nullopt,
       R"({"z":[1,2.5,-7,true,null,1e16,1.5e-7,0.00001,-0.0],"a":{"y":"\u0001\u001f/\u00e9","x":{}},"M":"\ud83d\udd11"})"},
      {AuditAction::Kind::KeyCeremonyCompleted, "ceremony", "", "null"},
      {AuditAction::Kind::BackupRestored, "op", "backup.tar.gz", R"(["list",{"b":1,"a":0}])"},
      {AuditAction::custom(""), "", std::nullopt, R"("text")"},
  };
  for (const auto& e : entries) {
    auto written = logger->log(e.action, e.actor, e.target, e.details);
    ASSERT_TRUE(written) << written.error().message();
  }
  const testing::CommandResult ok = check_chain(path);
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // Five entries were logged, so a full recomputation reports five.
  EXPECT_EQ(ok.out, "ok 5\n");

  // The checker is not vacuous: one changed byte in the details breaks it.
  std::string text = testing::read_file(path);
  // The replacement text has the same length, 13 bytes, so only one byte of the first line changes
  // and every other line is unchanged.
  text.replace(text.find("keyCompromise"), 13, "keyCompromisE");
  testing::write_file(path, text);
  const testing::CommandResult broken = check_chain(path);
  EXPECT_EQ(broken.status, 1);
  // rfind at position 0 tests for a prefix: the fault must be reported at the first line, whose
  // stored hash no longer matches its content.
  EXPECT_EQ(broken.out.rfind("line 1: hash ", 0), 0u) << broken.out;
}

TEST(AuditInterop, PythonReportsLinesThatAreNoEntriesAsFaults) {
  testing::TempDir dir;
  const fs::path path = dir / "audit.log";
  auto logger = AuditLogger::open(path);
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->log(AuditAction::Kind::CaCreated, "op", "root", "{}"));
  const std::string entry = testing::read_file(path);
  struct Case {
    std::string tail;
    std::string report;
  } cases[] = {
      {entry.substr(0, entry.size() / 2), "line 2: torn or undecodable line ("},
      {entry.substr(0, 20) + "\xc3", "line 2: torn or undecodable line (not UTF-8: "},
      {"[1, 2]\n", "line 2: not an audit entry"},
      {"{\"sequence\": 2}\n", "line 2: not an audit entry (KeyError: "},
  };
  // The cases are half an entry, a cut that leaves the line invalid UTF-8, JSON that is not an
  // object, and an object that lacks the entry's fields.
  for (const Case& c : cases) {
    testing::write_file(path, entry + c.tail);
    const testing::CommandResult check = check_chain(path);
    EXPECT_EQ(check.status, 1) << c.tail;
    EXPECT_TRUE(check.out.starts_with(c.report)) << check.out;
    // Each fault must come out as a report on stdout, never as a Python traceback on stderr.
    EXPECT_EQ(check.err, "") << "no traceback";
  }
}

}  // namespace
}  // namespace grelk::core
