/*
 * Tests AuditLogger against real files in temporary directories. They cover the exact bytes of an
 * entry, starting and continuing the chain across reopenings, and refusing unreadable logs without
 * changing them. They also cover recovery from torn lines and failed writes, numbers used up by
 * refused entries, poisoning of the shared locks, and one chain kept by several loggers and
 * processes. checked_chain re-reads the file and checks every previous_hash and hash, so the tests
 * assert on what is on disk as well as on returned values. Forked children isolate the tests that
 * change process-wide limits or append concurrently.
 */
#include "core/audit/audit_logger.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testing/testing.h"

namespace grelk::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every entry gets the same instant, so hashes and file bytes are reproducible.
AuditLogger::Clock fixed_clock(std::int64_t seconds_since_epoch, std::uint32_t nanos) {
  return [=] { return UtcDateTime{seconds_since_epoch, nanos}; };
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  // getline keeps blank lines and returns a last line even without its line feed, so checked_chain
  // sees every line of the file.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads every line back and checks sequence, chain and hashes; returns the entries.
std::vector<AuditEntry> checked_chain(const fs::path& path) {
  std::vector<AuditEntry> entries;
  // Starts empty because the first entry's previous_hash is "".
  std::string previous;
  for (const std::string& line : lines_of(path)) {
    auto entry = AuditEntry::from_json(line);
    if (!entry) {
      ADD_FAILURE() << entry.error().message() << " in " << line;
      // Stops at the first unparsable line and returns the entries read up to it.
      return entries;
    }
    EXPECT_EQ(entry->previous_hash, previous) << "entry " << entry->sequence;
    EXPECT_EQ(entry->hash, entry->compute_hash().value()) << "entry " << entry->sequence;
    previous = entry->hash;
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

AuditLogger open_logger(const fs::path& path, AuditLogger::Clock clock = {}) {
  auto logger = AuditLogger::open(path, std::move(clock));
  EXPECT_TRUE(logger) << logger.error().message();
  return std::move(logger).value();
}

AuditEntry log_one(const AuditLogger& logger, std::string actor = "op") {
  auto entry = logger.log(AuditAction::Kind::CaCreated, std::move(actor), "root", R"({"n":1})");
  EXPECT_TRUE(entry) << entry.error().message();
  // On failure, returns an empty entry so the test goes on with the failure recorded.
  return entry ? std::move(entry).value() : AuditEntry{};
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  // _exit skips atexit handlers and static destructors, so the child does not run the parent's
  // test teardown.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, so a crash never reads as 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(AuditLogger, WritesTheRevocationEntryByteForByte) {
  TempDir dir;
  // 2025-01-02T03:04:05.123Z
  AuditLogger logger = open_logger(dir / "audit.log", fixed_clock(1'735'787'045, 123'000'000));
  auto entry = logger.log(AuditAction::Kind::CertificateRevoked, "admin1 (Admin)", "001",
                          R"({ "reason" : "keyCompromise" })");
  ASSERT_TRUE(entry) << entry.error().message();
  // The hash is pinned: any change to the field order, the timestamp form or the canonical details
  // changes it.
  EXPECT_EQ(entry->hash, "cae3b14651928514005aad5dd30d16472392245e2b9a320faca978ee27dc3c87");
  EXPECT_EQ(entry->result, AuditResult_::Success);
  // The details lose their spaces. The fields appear in a fixed order, and the first entry's
  // previous_hash is "".
  EXPECT_EQ(read_file(dir / "audit.log"),
            R"j({"sequence":1,"timestamp":"2025-01-02T03:04:05.123Z","action":"certificate_revoked",)j"
            R"j("actor":"admin1 (Admin)","target":"001","result":"success","details":{"reason":"keyCompromise"},)j"
            R"j("previous_hash":"","hash":"cae3b14651928514005aad5dd30d16472392245e2b9a320faca978ee27dc3c87"})j"
            "\n");
}

TEST(AuditLogger, ANewEmptyOrBlankLogStartsAtOneWithNoPreviousHash) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {{"missing", nullptr}, {"empty", ""}, {"blank", "\n \r\n\t\xc2\xa0\n"}};
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(dir / "audit.log", std::string_view(c.content));
    // A missing file fails stat and gives (0, ""); an empty or blank file holds no entry and gives
    // the same.
    auto last = AuditLogger::read_last_entry(dir / "audit.log");
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(*last, std::make_pair(std::uint64_t{0}, std::string())) << c.name;
    const AuditEntry first = log_one(open_logger(dir / "audit.log"));
    EXPECT_EQ(first.sequence, 1u) << c.name;
    EXPECT_EQ(first.previous_hash, "") << c.name;
  }
}

// Whatever the umask, a new log is writable by its owner only.
TEST(AuditLogger, ANewLogIsNeverWritableByOthers) {
  TempDir dir;
  // With umask 0 nothing is masked away, so the mode seen is the 0644 passed to open.
  testing::UmaskGuard guard(0);
  open_logger(dir / "audit.log");
  EXPECT_EQ(fs::status(dir / "audit.log").permissions(), fs::perms(0644));
}

TEST(AuditLogger, ReopeningContinuesSequenceAndChain) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  log_one(open_logger(path));
  const AuditEntry second = log_one(open_logger(path));
  EXPECT_EQ(second.sequence, 2u);
  // Blank lines after the last entry, and lines ended by CR LF, are read past.
  std::string text;
  // Turns every line feed into CR LF.
  for (const char c : read_file(path)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  write_file(path, text + "\n   \n\r\n");
  EXPECT_EQ(*AuditLogger::read_last_entry(path), std::make_pair(std::uint64_t{2}, second.hash));
  const AuditEntry third = log_one(open_logger(path));
  EXPECT_EQ(third.sequence, 3u);
  EXPECT_EQ(third.previous_hash, second.hash);
}

TEST(AuditLogger, AnUnreadableLogIsNotOpenedNorChanged) {
  const std::string good = R"({"sequence":1,"timestamp":"2025-01-02T03:04:05Z","action":"ca_created",)"
                           R"("actor":"op","target":null,"result":"success","details":{},"previous_hash":"",)"
                           R"("hash":"h"})";
  // The line is cut before ,"hash" and the object closed again. This gives a complete object with
  // a fault, which is_torn does not pass over.
  const std::string no_hash = good.substr(0, good.find(R"(,"hash")")) + "}";
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {no_hash + "\n", "Serialization error: missing field `hash` at line 1 column 149"},
      {good + "\n" + no_hash + "\n" + good + "\n", "Serialization error: missing field `hash` at line 1 column 149"},
      {good + "\nnot json\n", "Serialization error: expected ident at line 1 column 2"},
      {good + "\n\"\xff\"\n", "IO error: stream did not contain valid UTF-8"},
      // Longer than any entry the logger writes: no torn entry, and not
      // held whole however long it runs.
      {good + "\n{\"actor\":\"" + std::string(AuditLogger::kMaxLineBytes, 'x'),
       "IO error: line longer than any entry (1048576 bytes)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "audit.log", c.content);
    auto last = AuditLogger::read_last_entry(dir / "audit.log");
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message(), c.message);
    auto logger = AuditLogger::open(dir / "audit.log");
    ASSERT_FALSE(logger);
    EXPECT_EQ(logger.error().message(), c.message);
    // A refused open writes nothing.
    EXPECT_EQ(read_file(dir / "audit.log"), c.content);
  }
  TempDir dir;
  // Opening a directory for writing fails in open itself, so the error is of kind Io.
  auto logger = AuditLogger::open(dir.path());
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().kind(), AuditError::Kind::Io);
}

TEST(AuditLogger, ALastLineWithoutLineFeedIsEndedBeforeTheNextEntry) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  const AuditEntry first = log_one(open_logger(path));
  std::string text = read_file(path);
  // Drops the final line feed, as an append cut just before it would.
  text.pop_back();
  write_file(path, text);
  const AuditEntry second = log_one(open_logger(path));
  EXPECT_EQ(second.previous_hash, first.hash);
  // log reads the last byte, finds it is no line feed, and prefixes one to the new line.
  EXPECT_EQ(read_file(path), text + "\n" + *second.to_json() + "\n");
}

// Whatever byte an append was cut at (a crash, a full disk), the torn line
// is passed over: the next entry starts on a line of its own and chains to
// the last complete entry, and so does every entry after it.
TEST(AuditLogger, ATornLineIsPassedOverAtEveryCut) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  const AuditEntry first = log_one(open_logger(path));
  const std::string complete = read_file(path);
  // The second entry's line holds a two-byte character, so some cuts split it.
  log_one(open_logger(path), "op\xc3\xa9");
  const std::string second_line = read_file(path).substr(complete.size());
  // cut stops two bytes short of the end: cutting only the line feed leaves a complete entry,
  // which is read as entry 2 rather than passed over.
  for (std::size_t cut = 1; cut + 1 < second_line.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string torn = complete + second_line.substr(0, cut);
    write_file(path, torn);
    auto last = AuditLogger::read_last_entry(path);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(last->first, 1u);
    const AuditEntry next = log_one(open_logger(path));
    // The torn line is not read, so its number 2 is taken again.
    EXPECT_EQ(next.sequence, 2u);
    EXPECT_EQ(next.previous_hash, first.hash);
    EXPECT_EQ(read_file(path), torn + "\n" + *next.to_json() + "\n");
    // The file now ends in a line feed, so nothing is inserted, and the torn line is still passed
    // over on reopening.
    const AuditEntry after = log_one(open_logger(path));
    EXPECT_EQ(after.sequence, 3u);
    EXPECT_EQ(after.previous_hash, next.hash);
  }
}

TEST(AuditLogger, DetailsAreWrittenInKeyOrderAndBadDetailsUseUpANumber) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  AuditLogger logger = open_logger(path);
  auto first = logger.log(AuditAction::custom("rotate"), "op", std::nullopt, R"({"b":[2,1],"a":{"y":1,"x":2}})");
  ASSERT_TRUE(first);
  // Object keys are sorted at every depth; array order is kept.
  EXPECT_EQ(first->details, R"({"a":{"x":2,"y":1},"b":[2,1]})");
  // An unfinished object fails canonicalization with Serialization after number 2 has been taken.
  auto bad = logger.log(AuditAction::Kind::ConfigChanged, "op", std::nullopt, "{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AuditError::Kind::Serialization);
  // Nor is an entry longer than a reader takes a line to be.
  const std::string huge = R"({"text":")" + std::string(AuditLogger::kMaxLineBytes, 'x') + R"("})";
  EXPECT_FALSE(logger.log(AuditAction::Kind::ConfigChanged, "op", std::nullopt, huge));
  const AuditEntry third = log_one(logger);
  // Numbers 2 and 3 went to the refused entries, so this one is 4.
  EXPECT_EQ(third.sequence, 4u);
  const std::vector<AuditEntry> entries = checked_chain(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], *first);
  EXPECT_EQ(entries[1], third);
}

TEST(AuditLogger, AFailedWriteLeavesNoPartialLineAndSkipsANumber) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  // setrlimit and signal change the whole process, so they run in a child.
  const int status = in_child([&] {
    AuditLogger logger = open_logger(path);
    if (!logger.log(AuditAction::Kind::CaCreated, "op", "root", "{}")) return 1;
    // Let the file grow by 20 bytes only: the write stops part-way.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit saved = limit;
    // The entry is longer than 20 bytes, so the write stops part-way and log truncates back to the
    // size before it.
    limit.rlim_cur = fs::file_size(path) + 20;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto failed = logger.log(AuditAction::Kind::CaCreated, "op", "root", "{}");
    if (failed || failed.error().kind() != AuditError::Kind::Io) return 2;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // After the limit is restored the next entry gets number 3, because 2 was used by the failed
    // write.
    if (!logger.log(AuditAction::Kind::CaCreated, "op", "root", "{}")) return 3;
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::vector<AuditEntry> entries = checked_chain(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sequence, 1u);
  EXPECT_EQ(entries[1].sequence, 3u);
}

// Without a provider of SHA-256 (this thread's library context holds only
// the null provider) no hash can be computed: the entry is refused and the
// log left as it was, never extended by an entry with a made-up hash.
TEST(AuditLogger, AnEntryWhoseHashCannotBeComputedIsNotWritten) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  AuditLogger logger = open_logger(path);
  log_one(logger);
  const std::string before = read_file(path);

  OSSL_LIB_CTX* without_digests = OSSL_LIB_CTX_new();
  ASSERT_NE(without_digests, nullptr);
  OSSL_PROVIDER* null_provider = OSSL_PROVIDER_load(without_digests, "null");
  ASSERT_NE(null_provider, nullptr);
  // Makes the digest-less context the default, so compute_hash finds no SHA-256.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(without_digests);
  auto failed = logger.log(AuditAction::Kind::CaCreated, "op", "root", "{}");
  // Restores and frees the contexts before asserting, so a failed assertion leaves no broken
  // default behind.
  OSSL_LIB_CTX_set0_default(previous);
  OSSL_PROVIDER_unload(null_provider);
  OSSL_LIB_CTX_free(without_digests);

  ASSERT_FALSE(failed) << failed->hash;
  EXPECT_EQ(failed.error().message(), "Serialization error: SHA-256 of the audit entry could not be computed");
  EXPECT_EQ(read_file(path), before);
  // The logger stays usable: its locks were not poisoned by the refusal.
  log_one(logger);
  EXPECT_EQ(checked_chain(path).size(), 2u);
}

TEST(AuditLogger, AnExceptionWhileLoggingPoisonsTheSharedLocks) {
  TempDir dir;
  int calls = 0;
  AuditLogger logger = open_logger(dir / "audit.log", [&] {
    // The clock runs inside log while all three locks are held, so this throw escapes with them
    // held and poisons them.
    if (++calls == 2) throw std::runtime_error("clock failed");
    return UtcDateTime{1'735'787'045, 0};
  });
  // The copy holds the same shared_ptrs, so it sees the poisoning too.
  const AuditLogger copy = logger;  // shares the locks
  log_one(logger);
  EXPECT_THROW((void)logger.log(AuditAction::Kind::CaCreated, "op", std::nullopt, "{}"), std::runtime_error);
  for (const AuditLogger* l : {static_cast<const AuditLogger*>(&logger), &copy}) {
    auto refused = l->log(AuditAction::Kind::CaCreated, "op", std::nullopt, "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid log format: Lock poisoned");
  }
  EXPECT_EQ(lines_of(dir / "audit.log").size(), 1u);
}

TEST(AuditLogger, LoggersOpenTogetherContinueOneChain) {
  TempDir dir;
  const fs::path path = dir / "audit.log";
  // Each logger has its own descriptor and synced_size. Take b, opened on an empty file: it finds
  // the file grown after a's first entry, rescans, and continues from 1 to write 2. a then does
  // the same to write 3.
  AuditLogger a = open_logger(path);
  AuditLogger b = open_logger(path);
  log_one(a, "a");
  log_one(b, "b");
  log_one(a, "a");
  const std::vector<AuditEntry> entries = checked_chain(path);
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].sequence, i + 1);
}

TEST(AuditLogger, TwoProcessesAppendingTogetherLeaveOneChain) {
  constexpr int kEach = 500;
  TempDir dir;
  const fs::path path = dir / "audit.log";
  const auto append = [&](const char* actor) {
    AuditLogger logger = open_logger(path);
    for (int i = 0; i < kEach; ++i) {
      if (!logger.log(AuditAction::Kind::CertificateIssued, actor, std::to_string(i), "{}")) return 1;
    }
    return 0;
  };
  // Each process opens its own descriptor after the fork, so their flock calls conflict and the
  // appends take turns.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(append("child"));
  EXPECT_EQ(append("parent"), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<AuditEntry> entries = checked_chain(path);
  // 1000 entries numbered 1 to 1000 without gaps, in one unbroken chain.
  ASSERT_EQ(entries.size(), 2u * kEach);
  int from_child = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].sequence, i + 1);
    from_child += entries[i].actor == "child";
  }
  EXPECT_EQ(from_child, kEach);
}

}  // namespace
}  // namespace grelk::core
