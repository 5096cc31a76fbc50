#pragma once
// Test helpers: a temporary directory removed at the end of the test, running
// external tools (openssl, python3, ...) and small file and hex utilities.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace grelk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets the process's umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on PATH) with the arguments, no shell involved;
// `input` is written to its standard input.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = "");
// Runs a command line through /bin/sh -c (for pipelines in tests only).
CommandResult run_shell(const std::string& command_line, const std::string& input = "");
// Runs `openssl` with the arguments and `input` (DER, PEM, ...) on its
// standard input, which its subcommands read when given no -in file.
CommandResult run_openssl(std::vector<std::string> args, ByteView input = {});

// What follows each OBJECT named `object` (as openssl names it:
// "sha256WithRSAEncryption") inside its AlgorithmIdentifier, read with
// `openssl asn1parse` from DER or PEM bytes: the parameters' type ("NULL",
// "SEQUENCE") or "" when there are none. One entry per occurrence.
std::vector<std::string> algorithm_parameters(ByteView der_or_pem, std::string_view object);

void write_file(const std::filesystem::path& path, std::string_view content);
void write_file(const std::filesystem::path& path, ByteView content);
std::string read_file(const std::filesystem::path& path);
Bytes read_bytes(const std::filesystem::path& path);

// Hex with optional white space and ':' separators; aborts the test on bad input.
Bytes from_hex(std::string_view text);
std::string to_hex(ByteView bytes);

// Runs `body` in a forked child that has a private mount namespace in which
// `dir` (an existing directory) is a fresh tmpfs of `size` ("16k"): a disk
// that fills up, without touching the host. `body` returns an empty text
// when its checks hold, else what failed. Returns that text, or nothing when
// mount namespaces are not available (not root); the caller then skips.
std::optional<std::string> in_small_tmpfs(const std::filesystem::path& dir, const std::string& size,
                                          const std::function<std::string()>& body);

// The built grelk-shell binary.
std::filesystem::path shell_binary();

}  // namespace grelk::testing
