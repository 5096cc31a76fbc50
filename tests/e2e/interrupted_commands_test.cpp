// test-labels: e2e interop
// Each command that changes several things below the state directory (or,
// for `ceremony approve`, beside a ceremony file) is killed with SIGKILL at
// each call, one after the other, of every system call that changes the
// files: makes, writes, moves or removes one, or changes its mode (strace's
// fault injection kills it as it enters the call, before the change). A
// kill before a sync leaves the files as one before the next change does,
// so syncs are not among them. The next command on the same files must
// then find nothing done or all done: what the kill interrupted is finished
// or undone there. A kill is counted as half-done when anything below says
// otherwise. The kills follow the commands' own system calls, never the
// clock, so they land at the same steps on any machine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ceremony/ceremony_test_support.h"
#include "ceremony/format.h"
#include "core/crl/crl.h"
#include "kill_steps.h"
#include "pty_session.h"
#include "recovery_lines.h"
#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

const std::string kChainChecker = std::string(GRELK_SOURCE_DIR) + "/src/core/audit/audit_chain_check.py";

// Every CRL record has its numbered copy, holding the record's CRL, and no
// temporary file is left beside the copies.
std::string crls_agree(const fs::path& state, const shell::PersistedState& persisted) {
  for (const auto& [ca, record] : persisted.crls) {
    const fs::path copy = state / "crls" / ca / ("crl-" + std::to_string(record.crl_number) + ".der");
    if (!fs::exists(copy)) return "CRL " + std::to_string(record.crl_number) + " of " + ca + " has no copy";
    auto crl = core::crl::Crl::from_pem(record.crl_pem.value_or(""));
    if (!crl) return "CRL of " + ca + " does not decode";
    const ByteView der = crl->der();
    if (read_file(copy) != std::string(der.begin(), der.end())) return copy.string() + " differs from the record";
  }
  if (fs::is_directory(state / "crls")) {
    for (const auto& dir : fs::directory_iterator(state / "crls")) {
      if (auto left = hidden_entries(dir.path()); !left.empty()) return "left in " + dir.path().string() + ": " + joined(left);
    }
  }
  return "";
}

std::optional<shell::PersistedState> read_state(const fs::path& state) {
  if (!fs::exists(state / "state.json")) return shell::PersistedState{};
  auto parsed = shell::parse_state_json(read_file(state / "state.json"));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The environment that preloads the test library fixing the first draw of a
// new CA's id at 0badc0de (fixed_first_draw.cpp). The shell is built as it
// ships; where it carries AddressSanitizer, whose runtime would otherwise
// insist on coming first, the sanitizer is told to let the library be (and,
// as under every tracer, to leave out its leak check, which cannot run there).
std::vector<std::string> fixed_first_draw() {
  return {"LD_PRELOAD=" GRELK_FIXED_FIRST_DRAW, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}

class InterruptedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  }

  fs::path prepared() const { return dir_ / "prepared"; }
  fs::path work() const { return dir_ / "work"; }

  testing::CommandResult on(const fs::path& state, const std::string& line, const std::vector<std::string>& env = {}) {
    return run_grelk({"-s", state.string(), "-c", line}, "", env);
  }
  void prepare(const std::string& line, const std::vector<std::string>& env = {}) {
    auto result = on(prepared(), line, env);
    ASSERT_EQ(result.status, 0) << line << ": " << result.err;
  }
  // The prepared state copied afresh (then `planted` run on the copy), then
  // the command run on it after `launcher` (strace).
  int run_traced(const std::vector<std::string>& launcher, const std::string& line,
                 const std::vector<std::string>& env = {}, const std::function<void()>& planted = {}) {
    fs::remove_all(work());
    EXPECT_EQ(testing::run({"cp", "-a", prepared().string(), work().string()}).status, 0);
    if (planted) planted();
    std::vector<std::string> argv = launcher;
    const auto command = grelk_command({"-s", work().string(), "-c", line}, env);
    argv.insert(argv.end(), command.begin(), command.end());
    return testing::run(argv).status;
  }
  // A CA, an administrator's credential at admin.p12 (certificate 001) and
  // certificate 002 to revoke; the environment that gives its password.
  std::vector<std::string> prepare_revocation() {
    prepare("ca init -q --cn Root");
    prepare("cert issue -q --profile admin --cn ops@example.com");
    prepare("cert export 001 --pfx -o " + (dir_ / "admin.p12").string() + " --password pw");
    prepare("cert issue -q --cn victim");
    return {"GRELK_ADMIN_PASSWORD=pw"};
  }
  // Kills `line` at each call that changes a file; see kill_at_every_step.
  Tally kill_everywhere(const std::string& name, const std::string& line, const std::function<std::string()>& check,
                        const std::vector<std::string>& env = {}) {
    return kill_at_every_step(
        name, dir_.path(), [&](const std::vector<std::string>& launcher) { return run_traced(launcher, line, env); },
        check);
  }
  // What every check after a kill asks first: the next command ran, and
  // left neither the marker nor an unrecorded certificate.
  // The recovery logs the line that what the kill left calls for.
  std::string next_command_ran(const std::string& line, const std::vector<std::string>& env = {}) {
    const std::string expected = expected_recovery_line(work());
    auto next = on(work(), line, env);
    if (next.status != 0) return "the next command failed: " + next.err;
    if (fs::exists(work() / "intent.pending")) return "the marker stayed";
    if (auto fault = recovery_line_fault(expected, next.out + next.err); !fault.empty()) return fault;
    return records_and_files_agree(work());
  }

  TempDir dir_;
};

// Killed between writing a certificate's files and recording it, an issue
// left a signed certificate with its key that the state did not know.
TEST_F(InterruptedCommands, CertIssue) {
  prepare("ca init -q --cn Root");
  prepare("cert issue -q --cn first");
  const Tally tally = kill_everywhere(
      "cert issue", "cert issue -q --cn second", [&]() -> std::string {
        // The serials the killed command may have used: none may be handed
        // out again.
        const std::uint64_t highest = highest_serial_in(work() / "certs");
        if (auto fault = next_command_ran("cert list"); !fault.empty()) return fault;
        auto state = read_state(work());
        if (!state) return "state.json does not parse";
        for (const auto& [id, ca] : state->cas) {
          if (ca.serial_counter < highest) return "serial " + std::to_string(highest) + " may be handed out again";
        }
        if (auto left = hidden_entries(work() / "certs"); !left.empty()) return "left in certs: " + joined(left);
        return "";
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// Killed between writing a CA's directory and recording it, `ca init` left
// a CA key the state did not know, and `backup create` archived it.
TEST_F(InterruptedCommands, CaInit) {
  prepare("ca init -q --cn Root");
  const Tally tally = kill_everywhere(
      "ca init", "ca init -q --cn Second --type intermediate", [&]() -> std::string {
        if (auto fault = next_command_ran("ca list"); !fault.empty()) return fault;
        auto state = read_state(work());
        if (!state) return "state.json does not parse";
        for (const auto& [id, ca] : state->cas) {
          if (read_file(work() / id / "ca.crt") != ca.certificate_pem.value_or("") ||
              read_file(work() / id / "ca.key") != std::string_view(ca.private_key_pem.value_or(SecretString()))) {
            return "CA " + id + " lacks its files";
          }
        }
        for (const auto& entry : fs::directory_iterator(work())) {
          const std::string name = entry.path().filename().string();
          if (entry.is_directory() && (fs::exists(entry.path() / "ca.key") || fs::exists(entry.path() / "ca.crt")) &&
              !state->cas.contains(name)) {
            return "CA directory without a record: " + name;
          }
        }
        if (auto left = hidden_entries(work()); !left.empty()) return "left in the state directory: " + joined(left);
        return crls_agree(work(), *state);
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// Killed between recording a revocation and appending its audit entry, a
// revocation had no entry, and none could ever be written.
TEST_F(InterruptedCommands, CertRevoke) {
  const std::vector<std::string> env = prepare_revocation();
  const std::string line = "cert revoke 002 keyCompromise --admin-pfx " + (dir_ / "admin.p12").string();
  // Written before this one: an entry of the same content must not count.
  prepare("cert issue -q --cn earlier");
  prepare("cert revoke 003 keyCompromise --admin-pfx " + (dir_ / "admin.p12").string(), env);
  const Tally tally = kill_everywhere(
      "cert revoke", line,
      [&]() -> std::string {
        if (auto fault = next_command_ran("cert list"); !fault.empty()) return fault;
        auto state = read_state(work());
        if (!state) return "state.json does not parse";
        const bool revoked = state->certificates.at("002").revoked;
        const std::string log = read_file(work() / "audit.log");
        std::size_t entries = 0;
        for (std::size_t at = 0; (at = log.find("\"target\":\"002\"", at)) != std::string::npos; ++at) ++entries;
        if (revoked && entries != 1) return "revoked with " + std::to_string(entries) + " audit entries";
        if (!revoked && entries != 0) return "an audit entry without a revocation";
        if (revoked && log.find("\"actor\":\"ops@example.com (Super Admin)\",\"target\":\"002\"") == std::string::npos) {
          return "the entry does not name the administrator who revoked";
        }
        auto chain = testing::run({"/usr/bin/python3", kChainChecker, (work() / "audit.log").string()});
        if (chain.status != 0) return "audit chain: " + chain.out + chain.err;
        return "";
      },
      env);
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// Killed at its rename, `crl generate` left a temporary file and never wrote
// the copy of a CRL the state records.
TEST_F(InterruptedCommands, CrlGenerate) {
  prepare("ca init -q --cn Root");
  const Tally tally = kill_everywhere(
      "crl generate", "crl generate root", [&]() -> std::string {
        if (auto fault = next_command_ran("status"); !fault.empty()) return fault;
        auto state = read_state(work());
        if (!state) return "state.json does not parse";
        return crls_agree(work(), *state);
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// An existing directory that no record names (a restore of an older backup
// leaves such) at the name a command takes next: the command moves on to
// another name, and whatever a kill interrupts, the undo touches only the
// directory the command made. Every file of the directory there has a hard
// link outside: neither its bytes nor the directory ever change.
TEST_F(InterruptedCommands, AnUndoLeavesADirectoryItDidNotMake) {
  struct Case {
    std::string name;
    std::vector<std::string> prepare;
    std::string line;
    std::string next;        // the name the command tries first
    std::vector<std::string> files;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"cert issue", {"ca init -q --cn Root", "cert issue -q --cn first"}, "cert issue -q --cn three.example --profile tls-server",
       "certs/002", {"cert.key", "cert.crt", "chain.crt"}, {}},
      {"ca init", {"ca init -q --cn Root"}, "ca init -q --cn Second", "root-0badc0de", {"ca.key", "ca.crt"},
       fixed_first_draw()},
  };
  // The preloaded library does fix the draw: with nothing in the way, a new
  // CA takes that id.
  const auto probe = on(dir_ / "probe", "ca init -q --cn Probe", fixed_first_draw());
  ASSERT_EQ(probe.status, 0) << probe.err;
  ASSERT_TRUE(fs::is_directory(dir_ / "probe" / "root-0badc0de"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prepared());
    for (const auto& line : c.prepare) prepare(line);
    const fs::path outside = dir_ / "outside";
    const auto plant = [&] {
      fs::remove_all(outside);
      fs::create_directories(outside);
      fs::create_directories(work() / c.next);
      for (const auto& file : c.files) {
        testing::write_file(outside / file, "kept bytes of " + file);
        ASSERT_EQ(::link((outside / file).c_str(), (work() / c.next / file).c_str()), 0);
      }
    };
    const auto unchanged = [&]() -> std::string {
      std::size_t entries = 0;
      for (const auto& entry : fs::directory_iterator(work() / c.next)) {
        (void)entry;
        ++entries;
      }
      if (entries != c.files.size()) return c.next + " holds " + std::to_string(entries) + " entries";
      for (const auto& file : c.files) {
        if (read_file(outside / file) != "kept bytes of " + file) return "the bytes of " + file + " changed";
        if (!fs::equivalent(outside / file, work() / c.next / file)) return c.next + "/" + file + " is another file";
      }
      return "";
    };
    const Tally tally = kill_at_every_step(
        c.name, dir_.path(),
        [&](const std::vector<std::string>& launcher) { return run_traced(launcher, c.line, c.env, plant); },
        [&]() -> std::string {
          const std::string expected = expected_recovery_line(work());
          auto next = on(work(), "status");
          if (next.status != 0) return "the next command failed: " + next.err;
          if (fs::exists(work() / "intent.pending")) return "the marker stayed";
          if (auto fault = recovery_line_fault(expected, next.out + next.err); !fault.empty()) return fault;
          if (auto fault = unchanged(); !fault.empty()) return fault;
          std::size_t orphans = 0;
          return records_and_files_agree(work(), &orphans);
        });
    EXPECT_GT(tally.kills, 0);
    EXPECT_EQ(tally.half_done, 0);
  }
}

// A recovery that cannot finish keeps its marker and says why, naming the
// marker and what it could not change; meanwhile reading commands run on
// the saved state and a changing one is refused. Each command is killed
// where its recovery must write (an issue before its record is saved, a
// revocation before its audit entry, a CRL before its numbered copy), and
// the next commands meet the condition.
TEST_F(InterruptedCommands, ARecoveryThatCannotFinishLeavesReadingOpen) {
  const std::vector<std::string> env = prepare_revocation();
  struct Command {
    std::string name;
    std::string line;
    std::string step;  // killed at its first call naming...
    std::string names;
    bool writes_state;  // ...and its recovery then saves state.json
  };
  const Command commands[] = {
      {"cert issue", "cert issue -q --cn later", "rename", "state.json", true},
      {"cert revoke", "cert revoke 002 keyCompromise --admin-pfx " + (dir_ / "admin.p12").string(), "write",
       "audit.log", false},
      {"crl generate", "crl generate root", "write", "/crls/", false},
  };
  enum class Condition { FullDisk, DirectoryAtTemp, DirectoryAtBackup, MarkerDoesNotParse, LinkAtMarker };
  struct Row {
    Condition condition;
    std::string name;
  };
  const Row rows[] = {{Condition::FullDisk, "full disk"},
                      {Condition::DirectoryAtTemp, "a directory at state.json.tmp"},
                      {Condition::DirectoryAtBackup, "a directory at state.json.bak"},
                      {Condition::MarkerDoesNotParse, "a marker that does not parse"},
                      {Condition::LinkAtMarker, "a link at intent.pending"}};
  const fs::path marker = work() / "intent.pending";
  for (const Command& command : commands) {
    const fs::path log = dir_ / "calls.log";
    ASSERT_EQ(run_traced(recording_words(log), command.line, env), 0) << command.name;
    const auto kill = kill_at_first(log, command.step, command.names);
    ASSERT_TRUE(kill) << command.name;
    for (const Row& row : rows) {
      SCOPED_TRACE(command.name + " with " + row.name);
      ASSERT_EQ(run_traced(killing_words(*kill), command.line, env), 128 + 9);
      ASSERT_TRUE(fs::exists(marker));
      const std::string marker_text = read_file(marker);
      // Whether the recovery cannot finish, and the reason it gives.
      bool kept = true;
      std::string reason;
      struct Ran {
        int status;
        std::string err;
      };
      std::map<std::string, Ran> ran;
      const std::vector<std::string> lines = {"status", "cert list", "cert issue -q --cn refused"};
      if (row.condition == Condition::FullDisk) {
        const fs::path disk = dir_ / "disk";
        fs::create_directories(disk);
        std::string script = "cp -a " + shell_quote(work().string()) + " " + shell_quote((disk / "s").string()) +
                             " || exit 3\n"
                             // What the next start removes anyway (a killed save's text, a CRL copy's
                             // temporary file) would free room: it goes before the disk is filled.
                             "find " + shell_quote((disk / "s").string()) + " -name '*.tmp' -type f -delete\n"
                             // Nor does removing certificate files free room: they have other links.
                             "cp -al " + shell_quote((disk / "s" / "certs").string()) + " " +
                             shell_quote((disk / "links").string()) + "\n"
                             "dd if=/dev/zero of=" + shell_quote((disk / "fill").string()) +
                             " bs=1k 2>/dev/null\n";
        for (const auto& line : lines) {
          if (line == lines.back()) {
            script += "test -e " + shell_quote((disk / "s" / "intent.pending").string()) + " && echo MARKER-KEPT\n";
          }
          // Standard error goes where there is room.
          const std::string err = shell_quote((dir_ / "err").string());
          script += "grelk -s " + shell_quote((disk / "s").string()) + " -c " + shell_quote(line) + " >/dev/null 2>" +
                    err + "; echo \"@@$?\"; cat " + err + "; echo @@end\n";
        }
        script += "true\n";
        auto result = run_in_small_tmpfs(disk, "2m", script);
        if (!result) GTEST_SKIP() << "no mount namespaces here";
        ASSERT_EQ(result->status, 0) << result->out << result->err;
        std::size_t at = 0;
        for (const auto& line : lines) {
          at = result->out.find("@@", at);
          ASSERT_NE(at, std::string::npos) << result->out;
          const std::size_t end = result->out.find("@@end", at);
          const std::size_t eol = result->out.find('\n', at);
          ran[line] = {std::stoi(result->out.substr(at + 2, eol - at - 2)), result->out.substr(eol + 1, end - eol - 1)};
          at = end + 5;
        }
        kept = result->out.find("MARKER-KEPT") != std::string::npos;
        reason = "No space left on device";
      } else {
        switch (row.condition) {
          case Condition::DirectoryAtTemp:
          case Condition::DirectoryAtBackup: {
            // The save's failure names the entry in the way.
            const bool temp = row.condition == Condition::DirectoryAtTemp;
            const fs::path entry = work() / (temp ? "state.json.tmp" : "state.json.bak");
            fs::remove(entry);
            fs::create_directory(entry);
            kept = command.writes_state;
            reason = "could not be saved: " + (temp ? "IO error: Failed to write " + entry.string() + ": Is a directory"
                                                    : "Refusing to use " + entry.string() + ": it is a directory");
            break;
          }
          case Condition::MarkerDoesNotParse:
            testing::write_file(marker, marker_text + "rm -rf /\n");
            reason = marker.string() + "): the marker does not parse";
            break;
          case Condition::LinkAtMarker:
            fs::rename(marker, dir_ / "moved-marker");
            fs::create_symlink(dir_ / "moved-marker", marker);
            reason = "Refusing to use " + marker.string() + ": it is a symbolic link";
            break;
          case Condition::FullDisk:
            break;
        }
        for (const auto& line : lines) {
          // Looked at before the changing command, whose own marker it may be after.
          if (line == lines.back()) kept = kept && fs::exists(fs::symlink_status(marker));
          auto result = on(work(), line);
          ran[line] = {result.status, result.err};
        }
        if ((row.condition == Condition::DirectoryAtTemp || row.condition == Condition::DirectoryAtBackup) &&
            !command.writes_state) {
          // Nothing of this recovery goes through state.json: it finishes.
          EXPECT_FALSE(kept) << ran["status"].err;
          EXPECT_EQ(ran["status"].status, 0) << ran["status"].err;
          EXPECT_EQ(ran["cert list"].status, 0);
          EXPECT_NE(ran["cert issue -q --cn refused"].status, 0);
          continue;
        }
      }
      EXPECT_TRUE(kept) << "the marker went";
      for (const std::string line : {"status", "cert list"}) {
        EXPECT_EQ(ran[line].status, 0) << line << ": " << ran[line].err;
        EXPECT_NE(ran[line].err.find("Warning: Cannot finish the interrupted"), std::string::npos) << ran[line].err;
      }
      const Ran& refused = ran["cert issue -q --cn refused"];
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("Error: State error: Invalid state: Cannot finish the interrupted"), std::string::npos)
          << refused.err;
      EXPECT_NE(refused.err.find(marker.filename().string()), std::string::npos) << refused.err;
      if (row.condition != Condition::FullDisk) {
        EXPECT_NE(refused.err.find(reason), std::string::npos) << reason << "\n" << refused.err;
      } else {
        EXPECT_NE(refused.err.find(reason), std::string::npos) << refused.err;
      }
    }
  }
}

// A backup killed before its rename leaves every key of the state, in a
// temporary file of backups/, for the next command to remove.
TEST_F(InterruptedCommands, BackupCreate) {
  prepare("ca init -q --cn Root");
  prepare("cert issue -q --cn host");
  const Tally tally = kill_everywhere(
      "backup create", "backup create", [&]() -> std::string {
        if (auto fault = next_command_ran("status"); !fault.empty()) return fault;
        if (auto left = hidden_entries(work() / "backups"); !left.empty()) return "left in backups: " + joined(left);
        return "";
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// `backup create -o` and `cert export --pfx -o` write beside a path of the
// operator's, outside the state directory, where no later command looks:
// killed before their rename, they left a temporary file there (every key of
// the state, for the backup) for good. The next run into that directory
// removes it and writes its file.
TEST_F(InterruptedCommands, OutputsOutsideTheStateDirectory) {
  prepare("ca init -q --cn Root");
  prepare("cert issue -q --cn host");
  const fs::path out = dir_ / "out";
  struct Case {
    std::string name;
    std::string line;
    bool make_directory;
    std::function<std::string()> written;  // what is wrong with the file written, or nothing
  };
  const Case cases[] = {
      {"backup create -o", "backup create -o " + (out / "state.tar.gz").string(), false,
       [&]() -> std::string {
         int archives = 0;
         for (const auto& entry : fs::directory_iterator(out)) {
           if (!entry.path().filename().string().starts_with("grelk_backup_")) continue;
           ++archives;
           auto listed = testing::run({"tar", "-tzf", entry.path().string()});
           if (listed.status != 0) return entry.path().string() + " does not open: " + listed.err;
         }
         return archives > 0 ? "" : "no archive was written";
       }},
      {"cert export -o", "cert export 001 --pfx --password pw -o " + (out / "host.p12").string(), true,
       [&]() -> std::string {
         auto opened = testing::run({"openssl", "pkcs12", "-in", (out / "host.p12").string(), "-passin", "pass:pw",
                                     "-nokeys"});
         return opened.status == 0 ? "" : "host.p12 does not open: " + opened.err;
       }},
  };
  for (const Case& c : cases) {
    const Tally tally = kill_at_every_step(
        c.name, dir_.path(),
        [&](const std::vector<std::string>& launcher) {
          fs::remove_all(out);
          if (c.make_directory) fs::create_directories(out);
          return run_traced(launcher, c.line);
        },
        [&]() -> std::string {
          if (auto fault = next_command_ran(c.line); !fault.empty()) return fault;
          if (auto left = hidden_entries(out); !left.empty()) return "left in " + out.string() + ": " + joined(left);
          return c.written();
        });
    EXPECT_GT(tally.kills, 0) << c.name;
    EXPECT_EQ(tally.half_done, 0) << c.name;
  }
}

// The PKCS#12 file of `cert export` goes to the certificate's directory by
// default, through a temporary file beside it.
TEST_F(InterruptedCommands, CertExportIntoTheStateDirectory) {
  prepare("ca init -q --cn Root");
  prepare("cert issue -q --cn host");
  const Tally tally = kill_everywhere(
      "cert export", "cert export 001 --pfx --password pw", [&]() -> std::string {
        if (auto fault = next_command_ran("status"); !fault.empty()) return fault;
        if (auto left = hidden_entries(work() / "certs" / "001"); !left.empty()) return "left in certs/001: " + joined(left);
        return "";
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

// `ceremony approve` killed before its rename left a temporary file beside
// the ceremony file; the next approval of that file removes it, and the
// file holds every approval that got through.
TEST_F(InterruptedCommands, CeremonyApprove) {
  const fs::path keys = dir_ / "keys";
  fs::create_directories(keys);
  for (const char* name : {"first.pem", "second.pem"}) {
    auto made = testing::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                              (keys / name).string()});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  ceremony::CeremonyFile pending = ceremony::test_support::full_record();
  pending.approvals.clear();
  pending.header.required_approvals = 3;
  pending.header.encryption_key_id.reset();
  const Bytes original = pending.to_bytes().value();
  const fs::path folder = dir_ / "ceremony";
  const fs::path file = folder / "root.cer";

  auto approve = [&](const std::string& key, const std::vector<std::string>& launcher) {
    PtySession session({"-s", (dir_ / "state").string(), "-c", "ceremony approve " + file.string() + " --key " + key},
                       launcher);
    // Typed ahead: the questions read them whenever they come.
    session.type("alice@example.com\r\r\r");
    return session.finish();
  };
  const Tally tally = kill_at_every_step(
      "ceremony approve", dir_.path(),
      [&](const std::vector<std::string>& launcher) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        testing::write_file(file, std::string(original.begin(), original.end()));
        ::chmod(file.c_str(), 0640);
        return approve((keys / "first.pem").string(), launcher);
      },
      [&]() -> std::string {
        const bool first_written = read_file(file) != std::string(original.begin(), original.end());
        if (approve((keys / "second.pem").string(), {}) != 0) return "the next approval failed";
        if (auto left = hidden_entries(folder); !left.empty()) return "left beside the file: " + joined(left);
        auto decoded = ceremony::CeremonyFile::from_bytes(testing::read_bytes(file));
        if (!decoded) return "the file does not decode";
        if (decoded->approvals.size() != (first_written ? 2u : 1u)) return "an approval was lost";
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0640) return "the file lost its mode";
        return "";
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}

}  // namespace
}  // namespace grelk::e2e
