#include "shell/state/intent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/safe_files.h"
#include "core/log.h"
#include "shell/state/revocation_audit.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using grelk::testing::read_file;
using grelk::testing::TempDir;
using grelk::testing::write_file;

// "serial 303035\n"
std::string field(std::string_view key, std::string_view value) { return render_intent_field(key, value); }

TEST(IntentText, ReadsWhatIsWrittenAndOnlyWholeLines) {
  const IntentRecord issue{IntentKind::IssueCertificate, {{"ca", "root-1"}, {"serial", "004"}, {"serial", "005"}}};
  const std::string text = render_intent(issue);
  EXPECT_EQ(text, "issue-certificate\nca 726f6f742d31\nserial 303034\nserial 303035\n");
  EXPECT_EQ(parse_intent(text).value(), issue);
  EXPECT_EQ(issue.first("serial"), "004");
  EXPECT_EQ(issue.last("serial"), "005");
  EXPECT_FALSE(issue.first("reason"));

  struct Case {
    std::string text;
    std::optional<std::size_t> fields;  // nothing: no record (not begun)
  };
  const Case whole[] = {
      {"", std::nullopt},
      {"issue-certif", std::nullopt},                  // the kind's line cut short
      {text.substr(0, text.size() - 3), 2},            // the last serial's line cut short
      {"create-ca\nca ", 0},
      {"write-crl\nca 72\nnumber 32\n", 2},
      {"replace-files\nin \n", 1},                     // an empty value
  };
  for (const Case& c : whole) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_intent(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->has_value(), c.fields.has_value());
    if (c.fields) {
      EXPECT_EQ((*parsed)->fields.size(), *c.fields);
    }
  }

  // Whole lines the shell never writes: refused, never guessed at.
  for (const std::string& bad : {std::string("delete-everything\n"), std::string("create-ca\nca 7\n"),
                                 std::string("create-ca\nca 7G\n"), std::string("create-ca\nca 6A\n"),
                                 std::string("create-ca\nCA 61\n"), std::string("create-ca\nca\n"),
                                 std::string("create-ca\n\n"), std::string("create-ca\n ca 61\n"),
                                 std::string("create-ca\r\nca 61\n"), "create-ca\n" + std::string(kMaxIntentBytes, 'x')}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(parse_intent(bad));
  }
}

StoredCa make_ca(const std::string& id) {
  StoredCa ca;
  ca.id = id;
  ca.common_name = "Root";
  ca.created_at = {1'700'000'000, 0};
  ca.expires_at = {2'000'000'000, 0};
  ca.serial_counter = 1;
  return ca;
}

StoredCertificate make_cert(const std::string& serial, const std::string& issuer) {
  StoredCertificate cert;
  cert.serial = serial;
  cert.subject_cn = "host";
  cert.subject_dn = "CN=host";
  cert.issuer_id = issuer;
  cert.profile = "tls-server";
  cert.not_before = cert.created_at = {1'700'000'000, 0};
  cert.not_after = {1'731'536'000, 0};
  return cert;
}

class IntentRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](log::Level, std::string_view origin, std::string_view message) {
      if (origin == "grelk_shell::state") lines_.emplace_back(message);
    });
    options_.system_lock_marker = temp_ / "no-marker";
    PersistedState persisted;
    persisted.cas.emplace("root-1", make_ca("root-1"));
    persisted.certificates.emplace("001", make_cert("001", "root-1"));
    fs::create_directories(dir());
    write_file(dir() / "state.json", render_state_json(persisted).value());
  }
  void TearDown() override { log::set_sink({}); }

  fs::path dir() const { return temp_ / "state"; }
  fs::path marker() const { return dir() / "intent.pending"; }
  Result<ShellState, StateError> load() { return ShellState::load(dir(), options_); }
  bool logged(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A certificate directory as a killed issue leaves it; the identity its
  // marker records ("<device>:<inode>").
  std::string leave_certificate_files(const std::string& serial) {
    fs::create_directories(dir() / "certs" / serial);
    write_file(dir() / "certs" / serial / "cert.key", "PRIVATE KEY");
    write_file(dir() / "certs" / serial / "cert.crt", "CERTIFICATE");
    ::chmod((dir() / "certs" / serial).c_str(), 0700);
    struct stat st {};
    EXPECT_EQ(::stat((dir() / "certs" / serial).c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  TempDir temp_;
  StateOptions options_;
  std::vector<std::string> lines_;
};

// An issue killed before its record was saved is undone: the directory it
// made (by the identity the marker recorded) goes, a key with no other link
// wiped, one with another link only unlinked; the counter is saved past the
// serial. One whose record was saved is left as it is.
TEST_F(IntentRecovery, AnIssueIsUndoneUnlessItWasRecorded) {
  const std::string made = leave_certificate_files("003");
  ASSERT_EQ(::link((dir() / "certs/003/cert.key").c_str(), (temp_ / "key-link").c_str()), 0);
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "002") + field("serial", "003") +
                           field("made", made));
  {
    ShellState state = load().value();
    EXPECT_FALSE(state.unfinished_recovery());
    EXPECT_FALSE(fs::exists(dir() / "certs" / "003"));
    EXPECT_EQ(read_file(temp_ / "key-link"), "PRIVATE KEY");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(state.cas().at("root-1").serial_counter, 3u);
    EXPECT_FALSE(state.dirty());
    EXPECT_TRUE(logged("Undid the interrupted issue of certificate 003 by CA root-1: removed certs/003"));
  }
  EXPECT_EQ(parse_state_json(read_file(dir() / "state.json"))->cas.at("root-1").serial_counter, 3u);

  leave_certificate_files("001");
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "001"));
  ASSERT_TRUE(load());
  EXPECT_TRUE(fs::exists(dir() / "certs" / "001" / "cert.key"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(logged("Finished the interrupted issue of certificate 001: it was recorded"));
}

// A marker that names no identity for its directory (a kill between the
// mkdir and the line), or another one, touches nothing that holds files.
TEST_F(IntentRecovery, AnUndoLeavesWhatTheCommandDidNotMake) {
  leave_certificate_files("002");
  const std::string other = leave_certificate_files("003");
  fs::rename(dir() / "certs" / "003", temp_ / "moved");
  leave_certificate_files("003");  // another directory at the name since
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "002"));
  ASSERT_FALSE(load().value().unfinished_recovery());
  EXPECT_EQ(read_file(dir() / "certs" / "002" / "cert.key"), "PRIVATE KEY");
  EXPECT_TRUE(logged("certs/002 was not recorded as made and stays"));

  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "003") + field("made", other));
  ASSERT_FALSE(load().value().unfinished_recovery());
  EXPECT_EQ(read_file(dir() / "certs" / "003" / "cert.key"), "PRIVATE KEY");
  EXPECT_TRUE(logged("certs/003 is not the directory it made and stays"));
  EXPECT_FALSE(fs::exists(marker()));

  // An empty one without its identity is the command's, killed at once.
  fs::create_directories(dir() / "certs" / "004");
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "004"));
  ASSERT_FALSE(load().value().unfinished_recovery());
  EXPECT_FALSE(fs::exists(dir() / "certs" / "004"));

  // Nothing at the name: the line says whether the command had made it (an
  // earlier attempt of the recovery removed it, then could not save).
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "005") + field("made", "1:2"));
  ASSERT_FALSE(load().value().unfinished_recovery());
  EXPECT_TRUE(logged("Undid the interrupted issue of certificate 005 by CA root-1: certs/005, which it made, was gone "
                     "already; the serial stays used"));
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "006"));
  ASSERT_FALSE(load().value().unfinished_recovery());
  EXPECT_TRUE(logged("Undid the interrupted issue of certificate 006 by CA root-1: found no certs/006;"));
}

// The reservation passes over every serial a record of any CA holds, and
// the retries over names standing in certs/: a serial that far above the
// counter is the command's own even when those directories were removed
// since. A serial past a gap that nothing holds is not.
TEST_F(IntentRecovery, AnIssuePastAnotherCasSerialsIsUndone) {
  PersistedState persisted = parse_state_json(read_file(dir() / "state.json")).value();
  persisted.cas.emplace("root-2", make_ca("root-2"));
  for (const char* serial : {"002", "003", "004"}) persisted.certificates.emplace(serial, make_cert(serial, "root-2"));
  write_file(dir() / "state.json", render_state_json(persisted).value());
  leave_certificate_files("004");  // 002 and 003 were removed
  leave_certificate_files("005");  // planted: the retry moved on
  const std::string made = leave_certificate_files("006");
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "005") +
                           field("serial", "006") + field("made", made));
  {
    ShellState state = load().value();
    ASSERT_FALSE(state.unfinished_recovery()) << *state.unfinished_recovery();
    EXPECT_FALSE(fs::exists(dir() / "certs" / "006"));
    EXPECT_TRUE(fs::exists(dir() / "certs" / "005" / "cert.key"));
    EXPECT_EQ(state.cas().at("root-1").serial_counter, 6u);
  }
  EXPECT_TRUE(logged("Undid the interrupted issue of certificate 006 by CA root-1: removed certs/006"));

  // 007 is held by nothing: a marker naming 008 passes over a serial no
  // command passed over.
  const std::string beyond = leave_certificate_files("008");
  write_file(marker(), "issue-certificate\n" + field("ca", "root-1") + field("serial", "008") + field("made", beyond));
  ShellState refused = load().value();
  ASSERT_TRUE(refused.unfinished_recovery());
  EXPECT_NE(refused.unfinished_recovery()->find("serial 007 below it is held by no record"), std::string::npos)
      << *refused.unfinished_recovery();
  EXPECT_TRUE(fs::exists(dir() / "certs" / "008" / "cert.key"));
}

// The entry a killed revocation did not append is appended by the next
// shell, naming the administrator who revoked, and only once: an entry of
// the same content written before the revocation began does not count.
TEST_F(IntentRecovery, ARevocationGetsItsAuditEntryOnce) {
  const RevocationAudit audit{"001", "keyCompromise", "ops@example.com", "0a1b", "Super Admin",
                              "2027-03-01T12:00:00+00:00"};
  ASSERT_TRUE(append_revocation_audit(dir(), audit));
  const std::int64_t size = audit_log_size(dir());
  const std::string marker_text = "revoke-certificate\n" + field("serial", "001") + field("reason", "keyCompromise") +
                                  field("admin_cn", "ops@example.com") + field("admin_serial", "0a1b") +
                                  field("admin_level", "Super Admin") +
                                  field("admin_expires", "2027-03-01T12:00:00+00:00") +
                                  field("audit_size", std::to_string(size));
  auto entries = [&] {
    const std::string log = read_file(dir() / "audit.log");
    return std::count(log.begin(), log.end(), '\n');
  };

  // Not revoked in the state: the revocation never happened.
  write_file(marker(), marker_text);
  ASSERT_TRUE(load());
  EXPECT_EQ(entries(), 1);
  EXPECT_TRUE(logged("Undid the interrupted revocation of certificate 001: it was not recorded"));

  {
    ShellState state = load().value();
    ASSERT_TRUE(state.revoke_certificate("001", "keyCompromise"));
  }
  write_file(marker(), marker_text);
  ASSERT_TRUE(load());
  EXPECT_EQ(entries(), 2);
  EXPECT_NE(read_file(dir() / "audit.log").find("\"actor\":\"ops@example.com (Super Admin)\",\"target\":\"001\""),
            std::string::npos);
  EXPECT_TRUE(logged("appended its audit entry by ops@example.com (Super Admin)"));

  // Killed after the append, before the marker went.
  write_file(marker(), marker_text);
  ASSERT_TRUE(load());
  EXPECT_EQ(entries(), 2);
  EXPECT_FALSE(fs::exists(marker()));

  // An entry that cannot be appended keeps the marker until it can be:
  // what stands at audit.log is to be mended, then the next command
  // finishes. Nothing but a regular file takes the entry: written to a
  // device, it would be lost once the marker went.
  struct Blocker {
    const char* name;
    std::function<void()> block;
    const char* reason;  // refused when opened, before anything is written
  };
  const Blocker blockers[] = {
      {"a directory", [&] { fs::create_directory(dir() / "audit.log"); }, "Is a directory"},
      {"the operator's own link to /dev/null", [&] { fs::create_symlink("/dev/null", dir() / "audit.log"); },
       "Not a regular file"},
  };
  for (const auto& [name, block, reason] : blockers) {
    SCOPED_TRACE(name);
    fs::rename(dir() / "audit.log", temp_ / "audit.log");
    block();
    write_file(marker(), marker_text);
    auto blocked = load();
    ASSERT_TRUE(blocked);
    ASSERT_TRUE(blocked->unfinished_recovery());
    EXPECT_NE(blocked->unfinished_recovery()->find("its audit entry could not be appended to " +
                                                   (dir() / "audit.log").string()),
              std::string::npos)
        << *blocked->unfinished_recovery();
    EXPECT_NE(blocked->unfinished_recovery()->find(reason), std::string::npos) << *blocked->unfinished_recovery();
    EXPECT_NE(blocked->unfinished_recovery()->find("Once that entry can be changed"), std::string::npos)
        << *blocked->unfinished_recovery();
    EXPECT_TRUE(fs::exists(marker()));
    fs::remove(dir() / "audit.log");
    fs::rename(temp_ / "audit.log", dir() / "audit.log");
    ASSERT_TRUE(blocked->recover());
    EXPECT_FALSE(blocked->unfinished_recovery());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(entries(), 2);
  }
}

// A revocation whose audit.log is now shorter than when it began (moved
// away to free space, replaced) finishes in the log found there: its entry
// is looked for in the whole of it, appended when missing (a new log when
// there is none), and a warning says the log is another. A directory's
// size is never recorded as the log's.
TEST_F(IntentRecovery, ARevocationWhoseLogWasMovedAwayFinishesInTheLogThere) {
  const RevocationAudit audit{"001", "keyCompromise", "ops@example.com", "0a1b", "Super Admin",
                              "2027-03-01T12:00:00+00:00"};
  const auto entries = [&] {
    const std::string log = read_file(dir() / "audit.log");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("\"target\":\"001\"", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  fs::create_directory(dir() / "audit.log");
  EXPECT_EQ(audit_log_size(dir()), 0);
  fs::remove(dir() / "audit.log");
  {
    ShellState state = load().value();
    ASSERT_TRUE(state.revoke_certificate("001", "keyCompromise"));
  }
  struct Case {
    std::string name;
    std::function<void()> change;  // what happens to the log after the marker
    bool appended;
  };
  const Case cases[] = {
      {"moved away", [&] { fs::rename(dir() / "audit.log", temp_ / "moved.log"); }, true},
      {"replaced by a shorter log that holds the entry",
       [&] {
         fs::remove(dir() / "audit.log");
         ASSERT_TRUE(append_revocation_audit(dir(), audit));
       },
       false},
      // The link is followed both when the size is recorded and when the
      // log is searched: the file the entry would go to is the one measured.
      {"moved to another disk, cut to the entry and linked back by its owner",
       [&] {
         fs::remove(dir() / "audit.log");
         ASSERT_TRUE(append_revocation_audit(dir(), audit));
         fs::rename(dir() / "audit.log", temp_ / "other-disk.log");
         fs::create_symlink(temp_ / "other-disk.log", dir() / "audit.log");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir() / "audit.log");
    for (const char* other : {"002", "003"}) {
      RevocationAudit earlier = audit;
      earlier.serial = other;
      ASSERT_TRUE(append_revocation_audit(dir(), earlier));
    }
    write_file(marker(), "revoke-certificate\n" + field("serial", "001") + field("reason", "keyCompromise") +
                             field("admin_cn", "ops@example.com") + field("admin_serial", "0a1b") +
                             field("admin_level", "Super Admin") +
                             field("admin_expires", "2027-03-01T12:00:00+00:00") +
                             field("audit_size", std::to_string(audit_log_size(dir()))));
    c.change();
    lines_.clear();
    auto state = load();
    ASSERT_TRUE(state);
    ASSERT_FALSE(state->unfinished_recovery()) << *state->unfinished_recovery();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(logged("it is not the log the revocation began with. " +
                       std::string(c.appended ? "Appended the revocation's entry to it" : "It holds the revocation's entry already")));
    EXPECT_TRUE(logged(c.appended ? "appended its audit entry by ops@example.com (Super Admin)" : "was written"));
  }
}

// A marker the shell did not write, someone else's, or one naming what no
// command can have done is acted on in nothing: it stays, the state loads
// for reading, and the reason says what is wrong with it.
TEST_F(IntentRecovery, AMarkerThatCannotBeTrustedStaysAndSaysWhy) {
  leave_certificate_files("007");
  const std::string revocation = "revoke-certificate\n" + field("serial", "001") + field("reason", "keyCompromise") +
                                 field("admin_cn", "ops") + field("admin_serial", "0a") + field("admin_level", "Admin") +
                                 field("admin_expires", "2027-03-01T12:00:00+00:00");
  // Each marker the recovery asks to be checked and removed by hand, with
  // why no command of this shell writes it.
  struct Case {
    std::string text;
    std::string why;
    std::string no_command;  // why no command wrote it
  };
  const Case cases[] = {
      {"create-ca\n" + field("ca", "../elsewhere"), "names no CA directory",
       "ca init names its directory <type>-<hex>"},
      {"create-ca\n" + field("ca", "root-1") + field("ca", "root-2"), "names CA root-1, which the state holds",
       "ca init passes over names in use, and the recovery runs before any later command records one"},
      {"create-ca\n" + field("ca", "root-2") + field("made", "12"), "names no directory identity: 12",
       "the identity is written as <device>:<inode>"},
      {"issue-certificate\n" + field("ca", "root-9") + field("serial", "007"),
       "names CA root-9, which the state does not hold", "an issue names the CA it signs with, which is recorded"},
      {"issue-certificate\n" + field("ca", "root-1") + field("serial", "7a"), "names a serial that is not one: 7a",
       "serials are decimal"},
      {"issue-certificate\n" + field("ca", "root-1") + field("serial", "001") + field("serial", "007"),
       "names serial 001, which a recorded certificate holds", "the reservation passes over recorded serials"},
      {"issue-certificate\n" + field("ca", "root-1") + field("serial", "18446744073709551615"),
       "names serial 18446744073709551615, beyond any the CA can have given (its counter is 1, and serial 002 below "
       "it is held by no record, no entry of certs/ and no name of the marker)",
       "the reservation passes only over serials that something holds"},
      {"issue-certificate\n" + field("serial", "007"), "names no ca", "every first field is written at once"},
      {revocation, "names no audit_size", "every first field is written at once"},
      {revocation + field("audit_size", "-1"), "names no audit.log size", "a size is decimal"},
      {"write-crl\n" + field("ca", "root-1") + field("number", "x"), "names no CRL number", "CRL numbers are decimal"},
      {"write-crl\n" + field("ca", "..") + field("number", "1"), "names a CA that is no plain name: \"..\"",
       "CRLs are stored under a CA's id"},
      {"replace-files\n", "names no directory", "the directory is named at once"},
      {"replace-files\n" + field("in", ".."), "names a directory that is no plain name: \"..\"",
       "files are replaced in certs/<serial> and backups"},
      {"replace-files\n" + field("in", "certs/001"), "names a directory that is no plain name: \"certs/001\"",
       "each component has a line of its own"},
      {"issue-certificate\nserial 3\n", "does not parse: line 2 holds no hexadecimal value",
       "values are written as lower-case hexadecimal pairs"},
      {"create-ca\n" + std::string(kMaxIntentBytes, 'x'), "the marker cannot be read: File is too large",
       "no command writes a marker that long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why + " (" + c.no_command + ")");
    write_file(marker(), c.text);
    auto state = load();
    ASSERT_TRUE(state) << state.error().message();
    ASSERT_TRUE(state->unfinished_recovery());
    const std::string& why = *state->unfinished_recovery();
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_NE(why.find(marker().string()), std::string::npos) << why;
    EXPECT_NE(why.find("then remove"), std::string::npos) << why;
    EXPECT_EQ(read_file(marker()), c.text);
    EXPECT_EQ(read_file(dir() / "certs" / "007" / "cert.key"), "PRIVATE KEY");
    EXPECT_EQ(state->cas().at("root-1").serial_counter, 1u);
  }

  // A link at the marker's name, whoever owns it, is none the shell wrote.
  write_file(temp_ / "elsewhere", "create-ca\n" + field("ca", "root-2"));
  fs::remove(marker());
  fs::create_symlink(temp_ / "elsewhere", marker());
  {
    auto linked = load();
    ASSERT_TRUE(linked);
    ASSERT_TRUE(linked->unfinished_recovery());
    EXPECT_NE(linked->unfinished_recovery()->find("Refusing to use " + marker().string() + ": it is a symbolic link"),
              std::string::npos)
        << *linked->unfinished_recovery();
    EXPECT_EQ(read_file(temp_ / "elsewhere"), "create-ca\n" + field("ca", "root-2"));
  }
  fs::remove(marker());

  // Nor is anything but a file (a directory here): no command makes one.
  fs::create_directory(marker());
  {
    auto directory = load();
    ASSERT_TRUE(directory);
    ASSERT_TRUE(directory->unfinished_recovery());
    EXPECT_NE(directory->unfinished_recovery()->find("the marker is not a file"), std::string::npos)
        << *directory->unfinished_recovery();
    EXPECT_NE(directory->unfinished_recovery()->find("then remove"), std::string::npos);
  }
  fs::remove(marker());

  write_file(marker(), "create-ca\n" + field("ca", "root-2"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(marker().c_str(), 65534, 65534), 0);
    auto theirs = load();
    ASSERT_TRUE(theirs) << theirs.error().message();
    ASSERT_TRUE(theirs->unfinished_recovery());
    EXPECT_NE(theirs->unfinished_recovery()->find("Refusing to use"), std::string::npos);
    ASSERT_EQ(::chown(marker().c_str(), 0, 0), 0);
  }
  // A command killed while it wrote its marker had not begun.
  write_file(marker(), "create-");
  ASSERT_FALSE(load().value().unfinished_recovery());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(logged("Removed the marker of a command that had not begun"));
}

// A command that fails half-way leaves its marker (no destructor does the
// undo); the recovery run after the failure removes only the directory it
// recorded making.
TEST_F(IntentRecovery, DroppedWithoutDoneLeavesTheMarkerForTheRecovery) {
  ShellState state = load().value();
  fs::create_directory(dir() / "root-2");
  write_file(dir() / "root-2" / "ca.key", "KEY");
  {
    auto intent = Intent::begin(state, IntentKind::CreateCa, {{"ca", "root-2"}});
    ASSERT_TRUE(intent);
    EXPECT_EQ(read_file(marker()), "create-ca\n" + field("ca", "root-2"));
    struct stat st {};
    ASSERT_EQ(::stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(intent->add("ca", "root-3"));
    fs::create_directory(dir() / "root-3");
    ASSERT_EQ(::stat((dir() / "root-3").c_str(), &st), 0);
    ASSERT_TRUE(intent->add_made({st.st_dev, st.st_ino}));
    write_file(dir() / "root-3" / "ca.key", "KEY");
    // A second marker is never written over the first.
    EXPECT_FALSE(Intent::begin(state, IntentKind::ReplaceFiles, {{"in", "backups"}}));
  }
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(dir() / "root-3" / "ca.key"));
  ASSERT_TRUE(state.recover());
  // Only the last name tried was the command's own.
  EXPECT_TRUE(fs::exists(dir() / "root-2" / "ca.key"));
  EXPECT_FALSE(fs::exists(dir() / "root-3"));
  EXPECT_FALSE(fs::exists(marker()));

  auto done = Intent::begin(state, IntentKind::ReplaceFiles, {{"in", "backups"}});
  ASSERT_TRUE(done);
  done->done();
  EXPECT_FALSE(fs::exists(marker()));
}

// What a replacement killed before its rename left in the directory the
// marker names is removed; a missing CRL copy of a recorded CRL is written.
TEST_F(IntentRecovery, TemporaryFilesGoAndAMissingCrlCopyIsWritten) {
  fs::create_directories(dir() / "backups");
  write_file(dir() / "backups" / ".grelk_backup_full_20260101_000000.tar.gz.0123456789abcdef.tmp", "keys");
  write_file(dir() / "backups" / "grelk_backup_full_20250101_000000.tar.gz", "kept");
  write_file(marker(), "replace-files\n" + field("in", "backups"));
  ASSERT_TRUE(load());
  EXPECT_EQ(fs::directory_iterator(dir() / "backups")->path().filename(), "grelk_backup_full_20250101_000000.tar.gz");
  EXPECT_TRUE(logged("removed 1 temporary file left in backups"));

  write_file(marker(), "write-crl\n" + field("ca", "root-1") + field("number", "1"));
  fs::create_directories(dir() / "crls" / "root-1");
  write_file(dir() / "crls" / "root-1" / ".crl-1.der.0123456789abcdef.tmp", "half");
  ASSERT_TRUE(load());
  EXPECT_TRUE(fs::is_empty(dir() / "crls" / "root-1"));
  EXPECT_TRUE(logged("Undid the interrupted CRL 1 of CA root-1: it was not recorded"));
}

}  // namespace
}  // namespace grelk::shell
