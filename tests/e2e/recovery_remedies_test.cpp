// test-labels: e2e interop
// A recovery that cannot finish says what to do; each row here does it and
// then runs a command that changes the state, which must finish the
// recovery with nothing lost. Reading commands run throughout. The command
// left unfinished is killed (strace's fault injection, at its first call of
// a chosen step) or fails on what stands in its way; a full disk is a small
// tmpfs in a private mount namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kill_steps.h"
#include "recovery_lines.h"
#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

const std::string kChainChecker = std::string(GRELK_SOURCE_DIR) + "/src/core/audit/audit_chain_check.py";
const std::vector<std::string> kAdminEnv = {"GRELK_ADMIN_PASSWORD=pw"};

// The texts of the two remedies a refusal names.
constexpr const char* kMendTheEntry = "Once that entry can be changed (free space, or move aside what stands in its "
                                      "place), run any command that changes the state to finish it.";
constexpr const char* kRemoveTheMarker = "Check that no other program wrote the marker";

struct Ran {
  int status = -1;
  std::string text;  // standard output, then standard error
};

std::optional<shell::PersistedState> read_state(const fs::path& state) {
  auto parsed = shell::parse_state_json(read_file(state / "state.json"));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// How many entries of audit.log in `state` name certificate `serial`.
std::size_t entries_for(const fs::path& log, const std::string& serial) {
  const std::string text = fs::exists(log) ? read_file(log) : "";
  std::size_t count = 0;
  const std::string target = "\"target\":\"" + serial + "\"";
  for (std::size_t at = 0; (at = text.find(target, at)) != std::string::npos; ++at) ++count;
  return count;
}

// The revocation of 002 has exactly one entry in the log now at audit.log,
// naming the administrator, in a chain that checks.
std::string revocation_logged(const fs::path& state) {
  const fs::path log = state / "audit.log";
  if (entries_for(log, "002") != 1) return "audit.log holds " + std::to_string(entries_for(log, "002")) + " entries for 002";
  if (read_file(log).find("\"actor\":\"ops@example.com (Super Admin)\",\"target\":\"002\"") == std::string::npos) {
    return "the entry does not name the administrator who revoked";
  }
  auto chain = testing::run({"/usr/bin/python3", kChainChecker, log.string()});
  if (chain.status != 0) return "audit chain: " + chain.out + chain.err;
  auto state_read = read_state(state);
  if (!state_read || !state_read->certificates.at("002").revoked) return "002 is not revoked";
  return "";
}

class RecoveryRemedies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_usable()) GTEST_SKIP() << "strace cannot trace here";
  }

  fs::path prepared() const { return dir_ / "prepared"; }
  fs::path work() const { return dir_ / "work"; }
  std::string admin_pfx() const { return (dir_ / "admin.p12").string(); }

  testing::CommandResult on(const fs::path& state, const std::string& line, const std::vector<std::string>& env = {}) {
    return run_grelk({"-s", state.string(), "-c", line}, "", env);
  }
  void prepare(const std::string& line, const std::vector<std::string>& env = {}) {
    auto result = on(prepared(), line, env);
    ASSERT_EQ(result.status, 0) << line << ": " << result.err;
  }
  // The prepared state copied afresh, `planted` run on the copy, then the
  // command run on it after `launcher` (strace).
  int run_on_copy(const std::vector<std::string>& launcher, const std::string& line,
                  const std::function<void()>& planted = {}) {
    fs::remove_all(work());
    EXPECT_EQ(testing::run({"cp", "-a", prepared().string(), work().string()}).status, 0);
    if (planted) planted();
    std::vector<std::string> argv = launcher;
    const auto command = grelk_command({"-s", work().string(), "-c", line}, kAdminEnv);
    argv.insert(argv.end(), command.begin(), command.end());
    return testing::run(argv).status;
  }

  // Runs `steps` in order on the state directory (the shell variable S): a
  // step starting with "$ " is a shell command (D is the disk's directory,
  // O one outside it), any other a line of the shell's. With `killed` (the
  // line and where to kill it), on a full disk: the prepared state is
  // copied onto a small tmpfs (the marker names identities there), the line
  // killed on it, the disk filled, and at the end the state copied back to
  // `after`. Nothing when there are no mount namespaces here.
  std::optional<std::vector<Ran>> run_steps(const std::vector<std::string>& steps,
                                            const std::optional<std::pair<std::string, Kill>>& killed) {
    const bool full_disk = killed.has_value();
    const fs::path disk = dir_ / "disk";
    const fs::path out = dir_ / "out";
    const fs::path state = full_disk ? disk / "s" : work();
    fs::create_directories(disk);
    fs::create_directories(out);
    std::string script = "D=" + shell_quote(disk.string()) + "; O=" + shell_quote(out.string()) +
                         "; S=" + shell_quote(state.string()) + "\n";
    if (full_disk) {
      script += "cp -a " + shell_quote(prepared().string()) + " \"$S\" || exit 3\n";
      std::vector<std::string> argv = killing_words(killed->second);
      const auto command = grelk_command({"-s", state.string(), "-c", killed->first}, kAdminEnv);
      argv.insert(argv.end(), command.begin(), command.end());
      for (const auto& word : argv) script += shell_quote(word) + " ";
      script += ">/dev/null 2>&1; test $? = 137 || echo KILL-MISSED\n"
                // What the next start removes anyway (a killed save's text) would free room:
                // it goes before the disk is filled. Nor does removing certificate files
                // free room: they have other links.
                "find \"$S\" -name '*.tmp' -type f -delete\n"
                "cp -al \"$S/certs\" \"$D/links\"\n"
                "dd if=/dev/zero of=\"$D/fill\" bs=1k 2>/dev/null\n";
    } else {
      script += "grelk() { ";
      for (const auto& word : grelk_command({}, kAdminEnv)) script += shell_quote(word) + " ";
      script += "\"$@\"; }\n";
    }
    for (const auto& step : steps) {
      if (step.starts_with("$ ")) {
        script += step.substr(2) + " || echo REMEDY-FAILED\n";
        continue;
      }
      script += "grelk -s \"$S\" -c " + shell_quote(step) + " >\"$O/out\" 2>\"$O/err\"; echo \"@@$?\"; cat \"$O/out\" \"$O/err\"; echo @@end\n";
    }
    if (full_disk) script += "rm -rf " + shell_quote(after().string()) + "; cp -a \"$S\" " + shell_quote(after().string()) + "\n";
    script += "true\n";
    std::optional<testing::CommandResult> result;
    if (full_disk) {
      result = run_in_small_tmpfs(disk, "2m", "GRELK_ADMIN_PASSWORD=pw; export GRELK_ADMIN_PASSWORD\n" + script);
      if (!result) return std::nullopt;
    } else {
      result = testing::run({"sh", "-c", script});
    }
    EXPECT_EQ(result->status, 0) << result->out << result->err;
    EXPECT_EQ(result->out.find("REMEDY-FAILED"), std::string::npos) << result->out;
    EXPECT_EQ(result->out.find("KILL-MISSED"), std::string::npos) << result->out;
    std::vector<Ran> ran;
    for (std::size_t at = 0; (at = result->out.find("@@", at)) != std::string::npos;) {
      const std::size_t eol = result->out.find('\n', at);
      const std::size_t end = result->out.find("@@end\n", eol);
      if (eol == std::string::npos || end == std::string::npos) break;
      ran.push_back({std::stoi(result->out.substr(at + 2, eol - at - 2)), result->out.substr(eol + 1, end - eol - 1)});
      at = end + 6;
    }
    return ran;
  }
  fs::path after() const { return dir_ / "after"; }

  TempDir dir_;
};

// One recovery that cannot finish, the remedy its refusal names, and what
// must hold once a changing command has run after it.
struct Row {
  std::string name;
  std::string line;                      // the command left unfinished
  std::optional<std::pair<std::string, std::string>> kill;  // killed at its first call of .first naming .second
  std::function<void(const fs::path&)> plant;  // on the copy, before the command
  std::string block;                     // shell: what then stands in the way
  bool full_disk = false;
  const char* remedy_text = kMendTheEntry;
  std::string remedy;                    // shell: the remedy followed
  // What was lost, given the state afterwards and the changing command's output.
  std::function<std::string(const fs::path&, const std::string&)> lost;
};

TEST_F(RecoveryRemedies, EveryRemedyFollowedFinishesWithNothingLost) {
  prepare("ca init -q --cn Root");
  prepare("cert issue -q --profile admin --cn ops@example.com");
  prepare("cert export 001 --pfx -o " + admin_pfx() + " --password pw");
  prepare("cert issue -q --cn victim");
  prepare("cert issue -q --cn earlier");
  // An append within the last page of the log takes no room on the disk:
  // more revocations before, until 002's entry needs a page of its own.
  std::size_t entries = 0;
  for (int serial = 3; serial < 16; ++serial) {
    const std::string earlier = "00" + std::to_string(serial);
    if (serial > 3) prepare("cert issue -q --cn earlier");
    prepare("cert revoke " + earlier.substr(earlier.size() - 3) + " keyCompromise --admin-pfx " + admin_pfx(),
            kAdminEnv);
    const std::size_t size = fs::file_size(prepared() / "audit.log");
    if (size % 4096 + size / ++entries > 4096) break;
  }
  const std::string revoke = "cert revoke 002 keyCompromise --admin-pfx " + admin_pfx();
  const std::string logged_before = read_file(prepared() / "audit.log");
  const auto serial_text = [](std::size_t n) {
    const std::string digits = "00" + std::to_string(n);
    return digits.substr(digits.size() - 3);
  };
  const std::string killed = serial_text(read_state(prepared())->certificates.size() + 1);
  const std::string next = serial_text(read_state(prepared())->certificates.size() + 2);

  // The killed issue took serial `killed`: it is gone, and never handed out again.
  const auto issue_undone = [&](const fs::path& state, const std::string&) -> std::string {
    auto read = read_state(state);
    if (!read) return "state.json does not parse";
    if (read->certificates.contains(killed) || fs::exists(state / "certs" / killed)) return "serial " + killed + " is in use";
    if (!read->certificates.contains(next) || read->certificates.at(next).subject_cn != "after") {
      return "the next certificate did not take serial " + next;
    }
    return "";
  };
  const auto revocation_finished = [&](const fs::path& state, const std::string&) { return revocation_logged(state); };

  const Row rows[] = {
      {"cert issue killed before its record, on a full disk", "cert issue -q --cn killed",
       std::pair{"rename", "state.json"}, {}, "", true, kMendTheEntry, "rm \"$D/fill\"",
       [&](const fs::path& state, const std::string& output) -> std::string {
         // A refused attempt removed the directory before the save failed.
         if (output.find("Undid the interrupted issue of certificate " + killed + " by CA ") == std::string::npos ||
             output.find(": certs/" + killed + ", which it made, was gone already; the serial stays used") ==
                 std::string::npos) {
           return "the recovery's line does not say what it found: " + output;
         }
         return issue_undone(state, output);
       }},
      {"cert issue killed before its record, a directory at state.json.tmp", "cert issue -q --cn killed",
       std::pair{"rename", "state.json"}, {}, "rm -f \"$S/state.json.tmp\"; mkdir \"$S/state.json.tmp\"", false,
       kMendTheEntry, "rmdir \"$S/state.json.tmp\"", issue_undone},
      {"cert revoke killed before its entry, on a full disk, the log then moved away to free it", revoke,
       std::pair{"write", "audit.log"}, {}, "", true, kMendTheEntry,
       "mv \"$S/audit.log\" \"$O/moved-audit.log\" && rm \"$D/fill\"",
       [&](const fs::path& state, const std::string& output) -> std::string {
         if (output.find("it is not the log the revocation began with") == std::string::npos) {
           return "no warning that the log is another: " + output;
         }
         if (read_file(dir_ / "out" / "moved-audit.log") != logged_before) return "the moved log changed";
         return revocation_logged(state);
       }},
      {"cert revoke with a directory at audit.log", revoke, std::nullopt,
       [](const fs::path& state) {
         fs::remove(state / "audit.log");
         fs::create_directory(state / "audit.log");
       },
       "", false, kMendTheEntry, "rmdir \"$S/audit.log\"", revocation_finished},
      {"cert revoke with a damaged line at audit.log", revoke, std::nullopt,
       [](const fs::path& state) {
         testing::write_file(state / "audit.log", read_file(state / "audit.log") + "a damaged line\n");
       },
       "", false, kMendTheEntry, "mv \"$S/audit.log\" \"$O/damaged-audit.log\"", revocation_finished},
      {"crl generate killed before its copy, on a full disk", "crl generate root", std::pair{"write", "/crls/"}, {},
       "", true, kMendTheEntry, "rm \"$D/fill\"",
       [](const fs::path& state, const std::string&) -> std::string {
         auto read = read_state(state);
         if (!read || read->crls.size() != 1) return "no CRL recorded";
         const auto& [ca, crl] = *read->crls.begin();
         const fs::path copy = state / "crls" / ca / ("crl-" + std::to_string(crl.crl_number) + ".der");
         return fs::exists(copy) ? "" : copy.string() + " was not written";
       }},
      // No command writes a line of shell: the marker is checked, and with
      // it the directory the killed issue left, and both are removed.
      {"a marker that does not parse", "cert issue -q --cn killed", std::pair{"rename", "state.json"}, {},
       "printf 'rm -rf /\\n' >>\"$S/intent.pending\"", false, kRemoveTheMarker,
       "rm -r \"$S/certs/" + killed + "\" \"$S/intent.pending\"",
       [&](const fs::path& state, const std::string&) -> std::string {
         auto read = read_state(state);
         if (!read || !read->certificates.contains(killed)) return "the next certificate did not take serial " + killed;
         return "";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto planted = [&] {
      if (row.plant) row.plant(work());
    };
    std::optional<Kill> kill;
    if (row.kill) {
      const fs::path log = dir_ / "calls.log";
      ASSERT_EQ(run_on_copy(recording_words(log), row.line, planted), 0);
      kill = kill_at_first(log, row.kill->first, row.kill->second);
      ASSERT_TRUE(kill);
    }
    if (!row.full_disk) {
      ASSERT_EQ(run_on_copy(kill ? killing_words(*kill) : std::vector<std::string>{}, row.line, planted) == 128 + 9,
                kill.has_value());
      ASSERT_TRUE(fs::exists(work() / "intent.pending"));
    }
    std::vector<std::string> steps = {"status", "cert list", "cert issue -q --cn refused"};
    if (!row.block.empty()) steps.insert(steps.begin(), "$ " + row.block);
    steps.insert(steps.end(), {"$ " + row.remedy, "cert issue -q --cn after", "status", "cert list"});
    std::optional<std::pair<std::string, Kill>> killed_on_disk;
    if (row.full_disk) killed_on_disk.emplace(row.line, *kill);
    auto ran = run_steps(steps, killed_on_disk);
    if (!ran) GTEST_SKIP() << "no mount namespaces here";
    ASSERT_EQ(ran->size(), 6u);
    for (std::size_t i : {0u, 1u}) {
      EXPECT_EQ((*ran)[i].status, 0) << (*ran)[i].text;
      EXPECT_NE((*ran)[i].text.find("Warning: Cannot finish the interrupted"), std::string::npos) << (*ran)[i].text;
    }
    const Ran& refused = (*ran)[2];
    EXPECT_EQ(refused.status, 1) << refused.text;
    EXPECT_NE(refused.text.find(row.remedy_text), std::string::npos) << refused.text;
    if (row.remedy_text == kMendTheEntry) {
      EXPECT_EQ(refused.text.find(kRemoveTheMarker), std::string::npos) << refused.text;
    }
    for (std::size_t i : {3u, 4u, 5u}) {
      EXPECT_EQ((*ran)[i].status, 0) << (*ran)[i].text;
      EXPECT_EQ((*ran)[i].text.find("Cannot finish"), std::string::npos) << (*ran)[i].text;
    }
    const fs::path state = row.full_disk ? after() : work();
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / "intent.pending")));
    EXPECT_EQ(records_and_files_agree(state), "");
    auto read = read_state(state);
    ASSERT_TRUE(read);
    const auto named = [&](const std::string& cn) {
      return std::any_of(read->certificates.begin(), read->certificates.end(),
                         [&](const auto& entry) { return entry.second.subject_cn == cn; });
    };
    EXPECT_TRUE(named("after"));
    EXPECT_FALSE(named("refused"));
    EXPECT_EQ(row.lost(state, (*ran)[3].text), "");
  }
}

// A root whose counter is below the serials another CA took passes over
// them, and some of their directories were removed since: an issue by the
// root killed at any call is finished or undone by the next command, which
// then issues; no serial is handed out twice.
TEST_F(RecoveryRemedies, AnIssuePastAnotherCasRemovedDirectoriesIsUndoneAtEveryKill) {
  prepare("ca init -q --cn Root");
  prepare("ca init -q --cn Other --type intermediate");
  for (const char* cn : {"one", "two", "three", "four"}) prepare(std::string("cert issue -q --ca intermediate --cn ") + cn);
  fs::remove_all(prepared() / "certs" / "002");
  fs::remove_all(prepared() / "certs" / "003");
  const auto before = read_state(prepared());
  ASSERT_TRUE(before);
  std::string root;
  for (const auto& [id, ca] : before->cas) {
    if (ca.common_name == "Root") root = id;
  }
  ASSERT_EQ(before->cas.at(root).serial_counter, 0u);
  const Tally tally = kill_at_every_step(
      "cert issue --ca root", dir_.path(),
      [&](const std::vector<std::string>& launcher) { return run_on_copy(launcher, "cert issue -q --ca root --cn five"); },
      [&]() -> std::string {
        const std::uint64_t highest = highest_serial_in(work() / "certs");
        const std::string expected = expected_recovery_line(work());
        auto next = on(work(), "cert issue -q --ca root --cn after");
        if (next.status != 0) return "the next command failed: " + next.out + next.err;
        if (fs::exists(work() / "intent.pending")) return "the marker stayed";
        if (auto fault = recovery_line_fault(expected, next.out + next.err); !fault.empty()) return fault;
        auto state = read_state(work());
        if (!state) return "state.json does not parse";
        // The removed directories of the other CA's certificates stay removed;
        // every other record has its files, and every directory its record.
        for (const auto& entry : fs::directory_iterator(work() / "certs")) {
          if (!state->certificates.contains(entry.path().filename().string())) {
            return "directory without a record: " + entry.path().string();
          }
        }
        for (const auto& [serial, certificate] : state->certificates) {
          if (serial == "002" || serial == "003") continue;
          const fs::path file = work() / "certs" / serial / "cert.crt";
          if (!fs::exists(file) || read_file(file) != certificate.certificate_pem.value_or("")) {
            return "certificate " + serial + " lacks its file";
          }
        }
        for (const auto& [serial, certificate] : state->certificates) {
          if (certificate.subject_cn == "after" && std::stoull(serial) <= highest) {
            return "serial " + serial + " was handed out again";
          }
        }
        return "";
      });
  EXPECT_GT(tally.kills, 0);
  EXPECT_EQ(tally.half_done, 0);
}


// While a recovery cannot finish, every command line that `help` lists
// runs unless it writes below the state directory: those are refused with
// the recovery's reason, before they ask or change anything. The others
// run (and may fail on their own, as a missing file makes them).
TEST_F(RecoveryRemedies, OnlyLinesThatWriteBelowTheStateDirectoryAreRefused) {
  prepare("ca init -q --cn Root");
  prepare("cert issue -q --cn host");
  prepare("crl generate root");
  const fs::path state = prepared();
  // No command writes a marker that does not parse.
  testing::write_file(state / "intent.pending", "create-ca\nrm -rf /\n");
  const std::string missing = (dir_ / "missing").string();
  const std::string out = (dir_ / "outputs").string();
  fs::create_directories(out);
  struct Line {
    std::string line;
    bool writes;      // below the state directory
    std::string why;  // what it writes there, or where it writes instead
  };
  const Line lines[] = {
      {"ca list", false, "reads the records"},
      {"ca show root", false, "reads the records"},
      {"ca init -q --cn Second", true, "a CA directory and its record"},
      {"ca init", true, "the wizard's CA"},
      {"ca sign-csr root " + missing, true, "the CA's raised serial counter"},
      {"ca generate-csr --cn Sub --output " + (state / "sub.csr").string(), true,
       "the request and its key wherever -o names, the state directory too"},
      {"ca import-signed --csr-key " + missing + " --cert " + missing, true, "the imported CA"},
      {"ca cross-certify root " + missing + " --output " + out + "/cross.crt", true, "the CA's raised serial counter"},
      {"cert list", false, "reads the records"},
      {"cert show 001", false, "reads the records"},
      {"cert issue", true, "the wizard's certificate"},
      {"cert issue -q --cn other", true, "a certificate directory and its record"},
      {"cert revoke 001 keyCompromise --admin-pfx " + missing, true, "the revocation and its audit entry"},
      {"cert export 001", false, "prints the paths of the files"},
      {"cert export 001 --pfx --password pw", true, "the PKCS#12 file in certs/001"},
      {"crl generate root", true, "the CRL record and its copy"},
      {"crl show root", false, "reads the records"},
      {"crl export root " + out + "/root.crl", false, "the file named"},
      {"crl import root " + missing, true, "the CRL record and its copy"},
      {"ceremony plan", false, "prints how to run the planner"},
      {"ceremony execute " + missing, false, "reads the ceremony file"},
      {"ceremony verify " + missing, false, "reads the ceremony file"},
      {"ceremony approve " + (state / "ceremony.json").string() + " --key " + missing, true,
       "the ceremony file wherever it is, the state directory too, and leftovers beside it"},
      {"db sync postgresql://127.0.0.1:1/none", false, "the database"},
      {"db status postgresql://127.0.0.1:1/none", false, "the database, read"},
      {"backup create", true, "an archive in backups/"},
      {"backup create --encrypted", true, "an archive in backups/"},
      {"backup restore " + missing, true, "every entry"},
      {"backup list", false, "reads backups/"},
      {"security audit", false, "reads the modes"},
      {"security harden", true, "modes and owners"},
      {"status", false, "reads the records"},
      {"version", false, "nothing"},
      {"help", false, "nothing"},
      {"exit", false, "nothing: a word of the interactive shell"},
      {"quit", false, "nothing: a word of the interactive shell"},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.line + " (" + line.why + ")");
    auto ran = on(state, line.line);
    const bool refused =
        ran.err.find("Error: State error: Invalid state: Cannot finish the interrupted command") != std::string::npos;
    EXPECT_EQ(refused, line.writes) << ran.out << ran.err;
    if (refused) {
      EXPECT_EQ(ran.status, 1);
    }
    EXPECT_TRUE(fs::exists(state / "intent.pending"));
  }
}

}  // namespace
}  // namespace grelk::e2e
