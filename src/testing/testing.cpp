/*
 * Implements the test helpers declared in testing.h. The three command runners all end in
 * run_argv, which spawns the program with pipes on its standard streams and uses one poll loop to
 * feed the input and collect both outputs. in_small_tmpfs forks a child that mounts a private
 * tmpfs and runs the body there. The child sends its failure text back through a pipe and signals
 * through its exit status, where 77 means mount namespaces are unavailable. algorithm_parameters
 * runs openssl asn1parse and reads its text output line by line.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/durable_files.h"
#include "core/encoding/hex.h"

// Declared so that posix_spawnp can hand the test's own environment to each child.
extern char** environ;

namespace grelk::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the string itself serves as its writable buffer. It
  // creates the directory with mode 0700.
  std::string pattern = (std::filesystem::temp_directory_path() / "grelk-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing. A removal that fails leaves the
  // directory behind without a report.
  std::filesystem::remove_all(path_, ec);
}

// umask returns the previous mask, which is kept for the destructor. The mask is process-wide, so
// it also applies to files that other threads create meanwhile.
UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}

UmaskGuard::~UmaskGuard() { ::umask(old_); }

namespace {

CommandResult run_argv(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below give the child
  // its own copies on 0, 1 and 2, and dup2 does not carry the flag over.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  // posix_spawnp takes char* const[]. The strings stay alive for the call because argv is still in
  // scope.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number instead of setting errno. When it fails, no child exists.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends. Its reads then see end of file once the child exits, and
  // the child sees end of input once in[1] is closed.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  CommandResult result;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    // 127 is the status a shell reports for a command it cannot run.
    result.status = 127;
    result.err = "spawn failed: " + argv[0];
    return result;
  }
  // Feed input and drain both outputs together so that no pipe fills up.
  std::size_t written = 0;
  // With no input, standard input is closed at once. Otherwise the pipe is made non-blocking, so a
  // large input is written in pieces between reads and the child is never stuck waiting for its
  // output to be drained.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; err_i = n++; }
    if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; in_i = n++; }
    // When poll fails, for instance with EINTR, the loop simply polls again.
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    auto drain = [&](int i, int fd, std::string& sink, bool& open) {
      // POLLHUP also leads to a read. That read returns 0 once the child's end is closed, and this
      // marks the stream as finished.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) open = false;
      else sink.append(buffer, static_cast<std::size_t>(got));
    };
    drain(out_i, out[0], result.out, out_open);
    drain(err_i, err[0], result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // written is the offset of the next byte to send, so partial writes resume where they
      // stopped. A failed write, for instance after the child has closed its input, stops the
      // feeding.
      ssize_t put = write(in[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

std::optional<std::string> in_small_tmpfs(const std::filesystem::path& dir, const std::string& size,
                                          const std::function<std::string()>& body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The fork confines unshare and the mounts to the child process.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(report[0]);
    // Exit code 77: no namespace here. The mounts stay private, so the
    // host never sees the tmpfs.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    // A size of "16k" gives the options "size=16k,mode=0755".
    const std::string options = "size=" + size + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(77);
    std::string failure;
    try {
      // An exception from body becomes failure text, so a child that ran body always exits with 0.
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("exception: ") + e.what();
    }
    // Loops over partial writes and stops at the first write that fails.
    std::size_t done = 0;
    while (done < failure.size()) {
      ssize_t n = write(report[1], failure.data() + done, failure.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // _exit skips the atexit handlers and stdio flushing that the child copied from the parent
    // test program.
    _exit(0);
  }
  // The parent closes the write end, so its read returns 0 once the child exits.
  close(report[1]);
  std::string failure;
  char buffer[4096];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    failure.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 77 is checked first, so a missing namespace means skipping rather than failing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  // The raw wait status is reported. A child killed by SIGSEGV gives "child ended with status 11".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with status " + std::to_string(status);
  return failure;
}

CommandResult run(const std::vector<std::string>& argv, const std::string& input) {
  return run_argv(argv, input);
}

CommandResult run_shell(const std::string& command_line, const std::string& input) {
  return run_argv({"/bin/sh", "-c", command_line}, input);
}

CommandResult run_openssl(std::vector<std::string> args, ByteView input) {
  args.insert(args.begin(), "openssl");
  return run_argv(args, std::string(as_text(input)));
}

std::vector<std::string> algorithm_parameters(ByteView der_or_pem, std::string_view object) {
  // Bytes count as PEM when the BEGIN marker appears anywhere in them.
  const bool pem = as_text(der_or_pem).find("-----BEGIN") != std::string_view::npos;
  const CommandResult parsed = run_openssl({"asn1parse", "-inform", pem ? "PEM" : "DER"}, der_or_pem);
  // This is a non-fatal check, so a failed parse is recorded and the function goes on with
  // whatever output there is.
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // Lines such as "   25:d=3  hl=2 l=   9 prim: OBJECT            :sha256WithRSAEncryption".
  struct Line {
    int depth = -1;
    std::string text;
  };
  std::vector<Line> lines;
  std::istringstream in(parsed.out);
  for (std::string text; std::getline(in, text);) {
    const std::size_t at = text.find(":d=");
    // atoi stops at the first non-digit, so "   25:d=3  hl=2 ..." gives depth 3. Lines without
    // ":d=" get depth -1.
    lines.push_back({at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 3), text});
  }
  std::vector<std::string> found;
  std::string suffix = ":";
  suffix += object;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The text must end with ":" followed by the whole name, so "sha256WithRSAEncryption" does not
    // match a name that merely ends in those letters.
    if (lines[i].text.find("prim: OBJECT") == std::string::npos || !lines[i].text.ends_with(suffix)) continue;
    std::string parameters;
    // The parameters are the OBJECT's sibling at the same depth. When the next line sits at
    // another depth, there are none and the entry is "".
    if (i + 1 < lines.size() && lines[i + 1].depth == lines[i].depth) {
      const std::string& next = lines[i + 1].text;
      // Both types are tried in order, so a line holding both yields "SEQUENCE". A sibling of any
      // other type is kept as its whole line.
      for (const char* type : {"NULL", "SEQUENCE"}) {
        if (next.find(type) != std::string::npos) parameters = type;
      }
      if (parameters.empty()) parameters = next;
    }
    found.push_back(parameters);
  }
  return found;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Straight from the caller's bytes: a stream's buffer would keep a copy of
  // a key text on the heap after it is freed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // The final mode is 0666 less the umask. O_TRUNC overwrites an existing file.
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  const bool written = core::write_all(fd, content).has_value();
  // On this path the descriptor is closed with its result ignored, since the write failure is the
  // error that gets reported.
  if (!written) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path.string());
  }
  // close is checked too, because it can report an error for data not yet stored.
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, ByteView content) { write_file(path, as_text(content)); }

std::string read_file(const std::filesystem::path& path) {
  // Binary mode returns the bytes unchanged.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

Bytes from_hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // The separators are dropped first: "de:ad be\nef" becomes "deadbeef", which decodes to DE AD
    // BE EF.
    if (c != ' ' && c != '\n' && c != '\t' && c != ':') digits.push_back(c);
  }
  auto bytes = hex::decode(digits);
  if (!bytes) {
    // The failure is non-fatal, so the test goes on with empty bytes.
    ADD_FAILURE() << "bad hex in test: " << text;
    return {};
  }
  return *bytes;
}

std::string to_hex(ByteView bytes) { return hex::encode(bytes); }

std::filesystem::path shell_binary() {
  // GRELK_TESTING_BINARY_DIR must be defined when this file is compiled.
  return std::filesystem::path(GRELK_TESTING_BINARY_DIR) / "src" / "shell" / "grelk-shell";
}

}  // namespace grelk::testing
