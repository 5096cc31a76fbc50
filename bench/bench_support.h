#pragma once
// Pieces the benchmarks over state files share: certificate-sized PEM
// stand-ins, a state of many certificates, file writing, fixture directories
// removed at exit, the built grelk-shell, silencing standard output, and
// running a program quietly.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "shell/state/records.h"

extern char** environ;

namespace grelk::bench {

// A PEM block of `body_bytes` random base64 characters in lines of 64: the
// size of a real one, without the cost of making it.
inline std::string fake_pem(const char* label, std::size_t body_bytes, std::mt19937& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t i = 0; i < body_bytes; ++i) {
    text += kAlphabet[random() % 64];
    if (i % 64 == 63) text += '\n';
  }
  return text + "\n-----END " + label + "-----\n";
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// A state of one CA ("ca-1") and `certificates` certificates it issued
// ("000001", ...), each with certificate-sized PEM stand-ins.
inline shell::PersistedState make_state(std::size_t certificates) {
  std::mt19937 random(7);
  shell::PersistedState state;
  shell::StoredCa ca;
  ca.id = "ca-1";
  ca.common_name = "Bench Root CA";
  ca.created_at = {1'700'000'000, 0};
  ca.expires_at = {2'000'000'000, 0};
  ca.certificate_pem = fake_pem("CERTIFICATE", 1000, random);
  ca.private_key_pem = SecretString(fake_pem("PRIVATE KEY", 160, random));
  state.cas[ca.id] = ca;
  for (std::size_t i = 1; i <= certificates; ++i) {
    char serial[24];
    std::snprintf(serial, sizeof serial, "%06zu", i);
    shell::StoredCertificate cert;
    cert.serial = serial;
    cert.subject_cn = std::string("host-") + serial + ".example.com";
    cert.subject_dn = "CN=" + cert.subject_cn + ", O=Example, C=US";
    cert.issuer_id = "ca-1";
    cert.algorithm = core::AlgorithmId::EcdsaP256;
    cert.profile = "tls-server";
    cert.not_before = {1'700'000'000, 0};
    cert.not_after = {1'731'536'000, 0};
    cert.created_at = {1'700'000'000, 123'456'000};
    cert.certificate_pem = fake_pem("CERTIFICATE", 1000, random);
    cert.private_key_pem = SecretString(fake_pem("PRIVATE KEY", 160, random));
    state.certificates[cert.serial] = std::move(cert);
  }
  return state;
}

// Fixtures made once per size, each in a directory (`Fixture::dir`) that is
// removed at exit.
template <typename Fixture>
struct FixturesBySize {
  std::map<std::size_t, Fixture> made;
  ~FixturesBySize() {
    std::error_code ignored;
    for (const auto& [size, f] : made) std::filesystem::remove_all(f.dir, ignored);
  }
};

// The grelk-shell built beside the benchmark programs.
inline std::filesystem::path shell_binary() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "src/shell/grelk-shell";
}

// Standard output to /dev/null while it lives (for commands run in-process).
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// Runs a program (searched on PATH) with all three standard streams on
// /dev/null and waits: its exit status, or -1 when it could not run or died.
// With `usage`, what the program and the children it waited for used.
inline int run_quietly(const std::vector<std::string>& argv, struct rusage* usage = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage used {};
  ::wait4(pid, &status, 0, &used);
  if (usage != nullptr) *usage = used;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace grelk::bench
