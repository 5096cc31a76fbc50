// test-labels: e2e
// The state and its files under a full disk, kill -9, a umask of 000 and a
// certs/ directory another local user can write into: a recorded
// certificate or CA always has all its files, a failed change leaves nothing
// behind in memory or on disk, and nothing planted receives a byte.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string field(const std::string& out, const std::string& label) {
  std::smatch match;
  return std::regex_search(out, match, std::regex(label + " +(\\S+)")) ? match[1].str() : std::string();
}

class StateSafety : public ::testing::Test {
 protected:
  fs::path state_dir() const { return dir_.path() / "state"; }
  testing::CommandResult line(const std::string& command) {
    return run_grelk({"-s", state_dir().string(), "-c", command});
  }

  TempDir dir_;
};

// A CA whose save failed is gone from the shell that tried to make it: the
// alias "root" does not find it, nothing signs with its key, and its
// directory is removed.
TEST_F(StateSafety, ACaInitThatFailedToSaveLeavesNoCaBehind) {
  const fs::path disk = dir_ / "disk";
  fs::create_directory(disk);
  const auto result = run_in_small_tmpfs(disk, "128k",
                                         "S=" + shell_quote((disk / "state").string()) +
                                             "\n"
                                             "dd if=/dev/zero of=\"$S.fill\" bs=4k 2>/dev/null\n"
                                             "printf 'ca init -q --cn Phantom\\ncrl generate root\\n' | grelk -s \"$S\"\n"
                                             "echo \"status $?\"\n"
                                             "ls -A \"$S\"\n");
  if (!result) GTEST_SKIP() << "no mount namespaces here";
  EXPECT_NE(result->err.find("No space left on device"), std::string::npos) << result->err;
  EXPECT_NE(result->err.find("Error: State error: CA not found: root"), std::string::npos) << result->err;
  // The state directory holds its lock file and nothing else.
  EXPECT_TRUE(result->out.ends_with("status 0\nstate.lock\n")) << result->out;
}

// With a little space left at every size, `cert issue` either records the
// certificate with all its files or leaves neither record nor files.
TEST_F(StateSafety, CertIssueOnANearlyFullDiskRecordsAllOrNothing) {
  const fs::path disk = dir_ / "disk";
  const fs::path copies = dir_ / "copies";
  fs::create_directories(disk);
  fs::create_directories(copies);
  const std::vector<int> free_kib = {0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64};
  std::string script = "S=" + shell_quote((disk / "state").string()) + "\nC=" + shell_quote(copies.string()) +
                       "\n"
                       "grelk -s \"$S\" -c 'ca init -q --cn Root' >/dev/null || exit 90\n";
  for (int free : free_kib) {
    const std::string n = std::to_string(free);
    script += "rm -f \"$S.fill\"; dd if=/dev/zero of=\"$S.fill\" bs=4k 2>/dev/null; truncate -s -" + n +
              "K \"$S.fill\"\n"
              "grelk -s \"$S\" -c 'cert issue -q --cn host" + n +
              "' >/dev/null 2>&1; echo \"" + n + " $?\"\n"
              "cp -a \"$S\" \"$C/" + n + "\"\n";
  }
  const auto result = run_in_small_tmpfs(disk, "256k", script);
  if (!result) GTEST_SKIP() << "no mount namespaces here";
  ASSERT_NE(result->status, 90) << result->err;
  std::map<int, int> statuses;
  std::istringstream lines(result->out);
  for (int free = 0, status = 0; lines >> free >> status;) statuses[free] = status;
  ASSERT_EQ(statuses.size(), free_kib.size()) << result->out << result->err;

  int failed = 0;
  for (int free : free_kib) {
    SCOPED_TRACE(std::to_string(free) + " KiB free");
    const fs::path state = copies / std::to_string(free);
    EXPECT_EQ(records_and_files_agree(state), "");
    bool recorded = false;
    if (fs::exists(state / "state.json")) {
      const auto parsed = shell::parse_state_json(read_file(state / "state.json"));
      ASSERT_TRUE(parsed);
      for (const auto& [serial, record] : parsed->certificates) {
        recorded = recorded || record.subject_cn == "host" + std::to_string(free);
      }
    }
    EXPECT_EQ(recorded, statuses[free] == 0);
    failed += statuses[free] != 0;
  }
  // The sizes span both outcomes, or the test shows nothing.
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, static_cast<int>(free_kib.size()));
}

// A kill -9 at any moment of a run of issuances leaves every recorded
// certificate with its files. The kills follow the shell's own progress:
// after a random number of completed issuances, during the next one.
TEST_F(StateSafety, KilledWhileIssuingEveryRecordHasItsFiles) {
  ASSERT_EQ(line("ca init -q --cn Root").status, 0);
  std::mt19937 random(16);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int input[2], output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(input[1]);
      ::close(output[0]);
      ::setenv("NO_COLOR", "1", 1);
      ::unsetenv("GRELK_LOG");
      const std::string binary = testing::shell_binary().string();
      const std::string dir = state_dir().string();
      ::execl(binary.c_str(), binary.c_str(), "-s", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += "cert issue -q --cn round" + std::to_string(round) + "-" + std::to_string(i) + "\n";
    ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    const int completed = std::uniform_int_distribution<int>(0, 3)(random);
    std::string seen;
    int done = 0;
    char buffer[4096];
    while (done < completed) {
      const ssize_t n = ::read(output[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the shell ended early:\n" << seen;
      seen.append(buffer, static_cast<std::size_t>(n));
      done = 0;
      for (std::size_t at = 0; (at = seen.find("Certificate issued successfully!", at)) != std::string::npos; ++at) ++done;
    }
    ::kill(child, SIGKILL);
    ::close(input[1]);
    ::close(output[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A kill may leave the one certificate it interrupted unrecorded, never
    // more: the next shell removes it before it issues the next.
    std::size_t orphans = 0;
    ASSERT_EQ(records_and_files_agree(state_dir(), &orphans), "");
    ASSERT_LE(orphans, 1u);
  }
}

// Under a umask of 000 no directory the shell makes is writable by others,
// and key files are owner-only.
TEST_F(StateSafety, UmaskOfZeroLeavesNothingWritableByOthers) {
  testing::UmaskGuard guard(0);
  const auto init = line("ca init -q --cn Root");
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string id = field(init.out, "CA ID:");
  const auto issued = line("cert issue -q --cn host");
  ASSERT_EQ(issued.status, 0) << issued.err;
  const fs::path s = state_dir();
  const std::vector<std::pair<fs::path, unsigned>> expected = {
      {s, 0755},
      {s / id, 0755},
      {s / id / "ca.crt", 0644},
      {s / id / "ca.key", 0600},
      {s / "certs", 0755},
      {s / "certs" / "001", 0755},
      {s / "certs" / "001" / "cert.crt", 0644},
      {s / "certs" / "001" / "cert.key", 0600},
      {s / "certs" / "001" / "chain.crt", 0644},
      {s / "crls", 0755},
      {s / "crls" / id, 0755},
      {s / "crls" / id / "crl-1.der", 0644},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
}

// Another local user who can write into certs/ (left 0777 by an older
// version) plants the next serial's directory with a key file of their own,
// links for the public files, and a link as the serial after: the shell
// moves on to a serial that is free and writes nothing through any of it.
TEST_F(StateSafety, FilesPlantedByAnotherUserReceiveNothing) {
  ASSERT_EQ(line("ca init -q --cn Root").status, 0);
  ASSERT_EQ(line("cert issue -q --cn first").status, 0);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((state_dir() / "certs").c_str(), 0777);
  const fs::path victim_dir = dir_ / "victim-dir";
  fs::create_directory(victim_dir);
  write_file(dir_ / "victim.txt", "untouched");
  const std::string plant =
      "cd " + shell_quote((state_dir() / "certs").string()) +
      " && mkdir 002 && : > 002/cert.key && chmod 666 002/cert.key && ln -s " +
      shell_quote((dir_ / "victim.txt").string()) + " 002/cert.crt && ln -s " +
      shell_quote((dir_ / "victim.txt").string()) + " 002/chain.crt && ln -s " + shell_quote(victim_dir.string()) +
      " 003";
  auto planted = testing::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", plant});
  if (planted.status != 0) GTEST_SKIP() << "cannot act as another user here: " << planted.err;

  const auto issued = line("cert issue -q --cn second");
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(field(issued.out, "Serial:"), "004") << issued.out;
  EXPECT_EQ(fs::file_size(state_dir() / "certs" / "002" / "cert.key"), 0u);
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "untouched");
  EXPECT_TRUE(fs::is_empty(victim_dir));
  const fs::path mine = state_dir() / "certs" / "004";
  EXPECT_EQ(mode_of(mine / "cert.key"), 0600u);
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto state = shell::parse_state_json(read_file(state_dir() / "state.json"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->certificates.contains("004"));
  EXPECT_FALSE(state->certificates.contains("002"));
  EXPECT_FALSE(state->certificates.contains("003"));
}

// Commands that did nothing they were asked to end with a failure status;
// their texts stay as they were.
TEST_F(StateSafety, FailuresAreNotReportedAsSuccess) {
  const auto no_ca = line("cert issue");
  EXPECT_EQ(no_ca.status, 1);
  EXPECT_NE(no_ca.out.find("No CAs available. Initialize a CA first."), std::string::npos) << no_ca.out;
  EXPECT_EQ(no_ca.err, "");

  shell::PersistedState persisted;
  persisted.cas.emplace("ca-1", make_ca("ca-1", "One"));
  shell::StoredCrl empty;
  empty.ca_id = "ca-1";
  empty.crl_number = 1;
  empty.this_update = {1'767'225'600, 0};
  empty.next_update = {1'767'312'000, 0};
  persisted.crls.emplace("ca-1", empty);
  write_state(state_dir(), persisted);
  const fs::path out = dir_ / "out.crl";
  const auto no_data = line("crl export ca-1 " + out.string());
  EXPECT_EQ(no_data.status, 1);
  EXPECT_EQ(without_log_lines(no_data.out), "No CRL data available.\n");
  EXPECT_EQ(no_data.err, "");
  EXPECT_FALSE(fs::exists(out));
}

// Hostile inputs: a NUL inside a name, an input file far too large.
TEST_F(StateSafety, HostileInputsAreRefused) {
  ASSERT_EQ(line("ca init -q --cn Root").status, 0);
  static constexpr char kLine[] = "cert issue -q --cn a\0b --profile tls-client\n";
  const auto nul = run_grelk({"-s", state_dir().string()}, std::string(kLine, sizeof kLine - 1));
  // Refused as the name is given, before the name encoder would meet it.
  EXPECT_NE(nul.err.find(R"(--cn "a\x00b" contains a control character, which a name cannot hold)"), std::string::npos)
      << nul.err;
  auto state = shell::parse_state_json(read_file(state_dir() / "state.json"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->certificates.empty());

  // Sparse: 200 MB that cost no disk.
  const fs::path big = dir_ / "big.crl";
  write_file(big, "-----BEGIN X509 CRL-----\n");
  fs::resize_file(big, 200'000'000);
  const auto import = line("crl import root " + big.string());
  EXPECT_EQ(import.status, 1);
  EXPECT_EQ(import.err, "Error: IO error: File is too large: " + big.string() + " (more than 67108864 bytes)\n");
}

// A large state loaded with little memory to spare (an address-space
// limit, swept from where the shell barely starts to where the state fits):
// the start fails saying memory ran out, never ending the process.
TEST_F(StateSafety, AStartThatRunsOutOfMemoryFailsSayingSo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  shell::PersistedState state;
  const shell::StoredCa ca = make_ca("root-1", "Root");
  state.cas.emplace(ca.id, ca);
  // About the size of 10,000 issued certificates: 16 MB of state.json.
  const std::string pem_body(1200, 'A');
  for (int n = 1; n <= 10000; ++n) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%05d", n);
    shell::StoredCertificate record;
    record.serial = serial;
    record.subject_cn = std::string("host") + serial + ".test";
    record.subject_dn = "CN=" + record.subject_cn;
    record.issuer_id = ca.id;
    record.profile = "tls-server";
    record.certificate_pem = "-----BEGIN CERTIFICATE-----\n" + pem_body + "\n-----END CERTIFICATE-----\n";
    record.private_key_pem = SecretString(pem_body);
    state.certificates.emplace(record.serial, std::move(record));
  }
  write_state(state_dir(), state);
  const fs::path empty = dir_ / "empty";
  auto limited = [](long mib, const fs::path& dir) {
    std::vector<std::string> words{"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), "--"};
    const auto shell = grelk_command({"-s", dir.string(), "-c", "version"});
    words.insert(words.end(), shell.begin(), shell.end());
    return testing::run(words);
  };
  long floor_mib = 16;
  while (floor_mib < 1024 && limited(floor_mib, empty).status != 0) floor_mib += 16;
  int told = 0;
  int loaded = 0;
  for (long mib = floor_mib; mib < floor_mib + 1024 && loaded == 0; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const auto run = limited(mib, state_dir());
    if (run.status == 0) {
      ++loaded;
      continue;
    }
    ++told;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.find("Error: Io(Os { code: 12,") != std::string::npos ||
                run.err == "Error: Out of memory\n")
        << run.err;
  }
  EXPECT_GT(told, 0);
  EXPECT_EQ(loaded, 1);
}

// Just above the limit the loader needs, memory runs out while the globals
// are made, before main: swept in 8 KiB steps from there to where the shell
// starts, every failure is the loader's own or says memory ran out, never an
// abort.
TEST_F(StateSafety, AStartThatRunsOutOfMemoryBeforeMainFailsSayingSo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  const fs::path empty = dir_ / "empty";
  auto limited = [&](long kib) {
    std::vector<std::string> words{"/usr/bin/prlimit", "--as=" + std::to_string(kib << 10), "--"};
    const auto shell = grelk_command({"-s", empty.string(), "-c", "version"});
    words.insert(words.end(), shell.begin(), shell.end());
    return testing::run(words);
  };
  constexpr int kLoaderFailed = 127;
  long loads = 1 << 20;  // KiB: the loader gets this far
  long fails = 1 << 10;  // KiB: the loader does not
  ASSERT_NE(limited(loads).status, kLoaderFailed);
  while (loads - fails > 8) {
    const long middle = fails + (loads - fails) / 2;
    (limited(middle).status == kLoaderFailed ? fails : loads) = middle;
  }
  int told = 0;
  bool started = false;
  for (long kib = fails; kib < fails + (64 << 10) && !started; kib += 8) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const auto run = limited(kib);
    if (run.status == 0) {
      started = true;
    } else if (run.status != kLoaderFailed) {
      ++told;
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_TRUE(run.err.find("Error: Io(Os { code: 12,") != std::string::npos ||
                  run.err == "Error: Out of memory\n")
          << run.err;
    }
  }
  EXPECT_TRUE(started);
  EXPECT_GT(told, 0);
}


// Issuing under an address-space limit swept in steps finer than the heap
// grows, from where the shell barely starts to where the issue succeeds, so
// that memory runs out in turn while the CA key is read, the new key is made
// and the certificate is signed: every failure says memory ran out (never
// that the stored key is invalid), and once the next command has run nothing
// of the issue is left.
TEST_F(StateSafety, AnIssueThatRunsOutOfMemoryFailsSayingSo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
  auto limited = [](long kib, const fs::path& dir, const std::string& command) {
    std::vector<std::string> words{"/usr/bin/prlimit", "--as=" + std::to_string(kib << 10), "--"};
    const auto shell = grelk_command({"-s", dir.string(), "-c", command});
    words.insert(words.end(), shell.begin(), shell.end());
    return testing::run(words);
  };
  const std::string issue = "cert issue -q --cn x.example --profile tls-server";
  int key_load_told = 0;
  for (const char* algorithm : {"ecdsa-p384", "ecdsa-p256", "ed25519", "rsa-2048"}) {
    SCOPED_TRACE(algorithm);
    const fs::path state = dir_ / algorithm;
    ASSERT_EQ(run_grelk({"-s", state.string(), "-c", std::string("ca init -q --cn Root --algorithm ") + algorithm})
                  .status,
              0);
    // The least limit (to 64 KiB) under which the shell starts at all.
    long too_low = 4 << 10;
    long floor_kib = 1 << 20;
    while (floor_kib - too_low > 64) {
      const long middle = (too_low + floor_kib) / 2;
      (limited(middle, state, "version").status == 0 ? floor_kib : too_low) = middle;
    }
    int told = 0;
    bool issued = false;
    for (long kib = floor_kib; kib < floor_kib + (16 << 10) && !issued; kib += 32) {
      SCOPED_TRACE(std::to_string(kib) + " KiB");
      const auto run = limited(kib, state, issue);
      if (run.status == 0) {
        issued = true;
        continue;
      }
      ++told;
      EXPECT_EQ(run.status, 1) << run.err;
      const std::string message = run.err.substr(run.err.rfind("Error: "));
      EXPECT_TRUE(message.find("Out of memory") != std::string::npos ||
                  message.starts_with("Error: Io(Os { code: 12,"))
          << message;
      if (message.find("Failed to load CA key: Out of memory") != std::string::npos) ++key_load_told;
      const auto next = run_grelk({"-s", state.string(), "-c", "cert list"});
      ASSERT_EQ(next.status, 0) << next.err;
      auto saved = shell::parse_state_json(read_file(state / "state.json"));
      ASSERT_TRUE(saved.has_value());
      EXPECT_TRUE(saved->certificates.empty());
      EXPECT_TRUE(!fs::exists(state / "certs") || fs::is_empty(state / "certs"));
    }
    EXPECT_GT(told, 0);
    EXPECT_TRUE(issued);
  }
  EXPECT_GT(key_load_told, 0);
}

}  // namespace
}  // namespace grelk::e2e
