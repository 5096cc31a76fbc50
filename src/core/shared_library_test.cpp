/*
 * Tests SharedLibrary against the system C library and against a soname that is not expected to
 * exist, then tests the table machinery through two tables declared from one function list, one
 * that loads and one that fails. The table tests depend on loaded_table keeping one outcome per
 * table type, so repeated calls return the same object or the same failure text.
 */
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace grelk {
namespace {

constexpr const char* kAbsent = "libgrelk-absent.so.0";

TEST(SharedLibrary, FindsTheLibrarysFunction) {
  SharedLibrary library("libc.so.6", "the C library");
  ASSERT_EQ(library.open(), std::nullopt);
  decltype(&::strlen) length = nullptr;
  ASSERT_EQ(library.find("strlen", length), std::nullopt);
  EXPECT_EQ(length("grelk"), 5u);
}

TEST(SharedLibrary, SaysWhyItCannotBeUsed) {
  SharedLibrary absent(kAbsent, "the test library");
  const auto why = absent.open();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->rfind("cannot load the test library: ", 0), 0u) << *why;
  EXPECT_NE(why->find(kAbsent), std::string::npos) << *why;
  // Without a handle nothing is found, not even what the program itself has.
  decltype(&::strlen) length = nullptr;
  EXPECT_TRUE(absent.find("strlen", length).has_value());
  EXPECT_EQ(length, nullptr);

  SharedLibrary libc("libc.so.6", "the C library");
  ASSERT_EQ(libc.open(), std::nullopt);
  EXPECT_EQ(libc.find("grelk_no_such_function", length), "the C library libc.so.6 has no grelk_no_such_function");
  EXPECT_EQ(length, nullptr);
}

// An X-macro list: each GRELK_FUNCTION_TABLE below expands it twice, once for the pointer members
// and once for the lookups in find_all.
#define GRELK_TEST_FUNCTIONS(X) \
  X(strlen)                     \
  X(atoi)

GRELK_FUNCTION_TABLE(Present, "libc.so.6", "the C library", GRELK_TEST_FUNCTIONS);
GRELK_FUNCTION_TABLE(Absent, kAbsent, "the test library", GRELK_TEST_FUNCTIONS);

TEST(LoadedFunctions, FillsTheTableOnce) {
  ASSERT_EQ(load_functions<Present>(), std::nullopt);
  const Present& functions = loaded_functions<Present>();
  EXPECT_EQ(functions.strlen("grelk"), 5u);
  EXPECT_EQ(functions.atoi("42"), 42);
  EXPECT_EQ(&loaded_functions<Present>(), &functions);
}

TEST(LoadedFunctions, RepeatsAFailure) {
  const auto first = load_functions<Absent>();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("cannot load the test library: ", 0), 0u) << *first;
  EXPECT_EQ(load_functions<Absent>(), first);
}

TEST(LoadedFunctionsDeathTest, EndsTheProgramWhenUsedWithoutTheLibrary) {
  // The expected output is the prefix that abort_unloaded writes, followed by the open failure,
  // which contains the soname.
  EXPECT_DEATH(loaded_functions<Absent>(), "grelk-shell: cannot load the test library: .*libgrelk-absent\\.so\\.0");
}

}  // namespace
}  // namespace grelk
