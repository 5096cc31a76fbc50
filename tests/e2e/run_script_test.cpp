// test-labels: e2e
// scripts/run as a user meets it: a first call says that it configures and
// builds and shows the build's progress on standard error, a failed build
// names its log, and a call with nothing to do neither asks dpkg nor
// configures before the shell starts, until the package list changes. The
// scripts run from a copy of the repository's scripts folder, with
// dpkg-query, cmake and ninja replaced by fakes that record their calls and
// print what the real ones print: no package database or real build is
// touched.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Every call goes to calls.log. ninja builds when the binary is missing
// (failing when the file `fail` exists), else has nothing to do; it checks
// the globbed source folders either way. cmake configures, or builds
// through ninja.
constexpr const char* kFakeCmake = R"sh(#!/bin/sh
echo "cmake $*" >>"$(dirname "$0")/calls.log"
[ "$1" = --build ] && exec ninja -C "$2" "$4"
mkdir -p "$4" && echo "-- Configuring done" && : >"$4/build.ninja"
)sh";

constexpr const char* kFakeNinja = R"sh(#!/bin/sh
fake=$(dirname "$0")
echo "ninja $*" >>"$fake/calls.log"
echo "[0/2] Re-checking globbed directories..."
binary=$2/src/shell/grelk-shell
if [ -e "$binary" ]; then echo "ninja: no work to do."; exit 0; fi
echo "[1/2] Building CXX object src/shell/CMakeFiles/shell.dir/cli.cpp.o"
if [ -e "$fake/fail" ]; then
  echo "FAILED: src/shell/CMakeFiles/shell.dir/cli.cpp.o"
  echo "../../src/shell/cli.cpp:1:1: error: expected unqualified-id"
  echo "ninja: build stopped: subcommand failed."
  exit 1
fi
echo "[2/2] Linking CXX executable src/shell/grelk-shell"
mkdir -p "$(dirname "$binary")"
printf '#!/bin/sh\necho "shell: $*"\n' >"$binary" && chmod +x "$binary"
)sh";

// Every package asked for is installed.
constexpr const char* kFakeDpkgQuery = R"sh(#!/bin/sh
echo "dpkg-query" >>"$(dirname "$0")/calls.log"
shift 2
for p in "$@"; do printf 'install ok installed\t%s\n' "$p"; done
)sh";

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(repo_ / "scripts");
    for (const char* script : {"run", "install-deps"}) {
      std::filesystem::copy_file(std::filesystem::path(GRELK_SOURCE_DIR) / "scripts" / script,
                                 repo_ / "scripts" / script);
    }
    write_tool("cmake", kFakeCmake);
    write_tool("ninja", kFakeNinja);
    write_tool("dpkg-query", kFakeDpkgQuery);
  }

  void write_tool(const std::string& name, const char* text) {
    testing::write_file(fake_ / name, text);
    ::chmod((fake_ / name).c_str(), 0755);
  }

  // scripts/run with the fakes first on PATH and standard error a pipe; the
  // calls it made come back in `calls`.
  testing::CommandResult run(std::string& calls) {
    std::filesystem::remove(fake_ / "calls.log");
    auto result = testing::run({"env", "PATH=" + fake_.path().string() + ":" + std::getenv("PATH"),
                                (repo_ / "scripts" / "run").string(), "-c", "status"});
    calls = std::filesystem::exists(fake_ / "calls.log") ? testing::read_file(fake_ / "calls.log") : "";
    return result;
  }

  std::string log(const std::string& name) { return (repo_ / "build" / "release" / name).string(); }

  TempDir repo_;
  TempDir fake_;
};

TEST_F(RunScript, AFirstCallShowsTheBuildAndALaterOneStartsTheShellAtOnce) {
  std::string calls;
  auto first = run(calls);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "shell: -c status\n");
  EXPECT_EQ(first.err, "run: configuring a Release build in " + (repo_ / "build" / "release").string() +
                           " (output in " + log("configure.log") + ")\n"
                           "run: building grelk-shell in " + (repo_ / "build" / "release").string() +
                           " (output in " + log("build.log") + ")\n"
                           "[1/2] Building CXX object src/shell/CMakeFiles/shell.dir/cli.cpp.o\n"
                           "[2/2] Linking CXX executable src/shell/grelk-shell\n");
  EXPECT_THAT(testing::read_file(log("build.log")), HasSubstr("[2/2] Linking CXX executable"));
  const std::string build_check = "ninja -C " + (repo_ / "build" / "release").string() + " grelk-shell\n";
  EXPECT_THAT(calls, MatchesRegex("dpkg-query\ncmake -S [^\n]*\n(cmake --build [^\n]*\n)?" + build_check));

  auto second = run(calls);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "shell: -c status\n");
  EXPECT_EQ(second.err, "");
  // No package query and no configure; the build check stays, so that a
  // changed source is never run stale.
  EXPECT_THAT(calls, AllOf(Not(HasSubstr("dpkg-query")), Not(HasSubstr("cmake -S")), HasSubstr(build_check)));

  // A package added to the list is looked for again.
  const auto install_deps = repo_ / "scripts" / "install-deps";
  std::string text = testing::read_file(install_deps);
  text.replace(text.find("\n  strace\n"), 10, "\n  strace gdb\n");
  testing::write_file(install_deps, text);
  auto third = run(calls);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_THAT(calls, StartsWith("dpkg-query\n"));
  run(calls);
  EXPECT_THAT(calls, Not(HasSubstr("dpkg-query")));
}

TEST_F(RunScript, AFailedBuildShowsTheErrorAndNamesItsLog) {
  testing::write_file(fake_ / "fail", "");
  std::string calls;
  auto result = run(calls);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("FAILED: src/shell/CMakeFiles/shell.dir/cli.cpp.o\n"
                                    "../../src/shell/cli.cpp:1:1: error: expected unqualified-id\n"));
  EXPECT_THAT(result.err, HasSubstr("run: the build failed; the whole output is in " + log("build.log") + "\n"));
  EXPECT_THAT(testing::read_file(log("build.log")), HasSubstr("error: expected unqualified-id"));
  EXPECT_THAT(result.err, Not(HasSubstr("shell:")));
}

}  // namespace
}  // namespace grelk::e2e
