// This program's only test: it needs a process in which libarchive has not
// been opened yet, and a child forked from it inherits whatever was.

#include "common/libarchive_library.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/archive_reader.h"
#include "testing/testing.h"

namespace grelk::common {
namespace {

TEST(Libarchive, ReadingWithoutTheLibraryIsAnErrorThatSaysSo) {
  // Debian keeps libarchive beside the C library: an empty file system over
  // that directory, in a child's private mount namespace, hides it.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &libc), 0);
  const std::filesystem::path directory = std::filesystem::path(libc.dli_fname).parent_path();
  ASSERT_TRUE(std::filesystem::exists(directory / "libarchive.so.13")) << directory;
  const auto failure = testing::in_small_tmpfs(directory, "16k", [] {
    auto reader = TarGzReader::open(as_bytes("not read"));
    if (reader) return std::string("opened a reader without the library");
    const std::string message = reader.error().message();
    if (message.rfind("cannot load the archive library: ", 0) != 0) return "message: " + message;
    if (message.find("libarchive.so.13") == std::string::npos) return "no soname in: " + message;
    return std::string();
  });
  if (!failure) GTEST_SKIP() << "no mount namespaces";
  EXPECT_EQ(*failure, "");
}

}  // namespace
}  // namespace grelk::common
