#include "core/encoding/icu_library.h"

#include <dlfcn.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

namespace grelk::icu {
namespace {

// ICU is opened the first time a text needs its character classes, not when
// the program starts: loading and relocating it costs every run of the shell
// several milliseconds, and only the audit log and the administrator names
// need it. The library is a dependency of the program like any other, so its
// absence ends the process, as the dynamic loader would have ended it at
// start-up.
#define GRELK_ICU_NAME(name) GRELK_ICU_TEXT(name)  // the versioned name, u_charType_72
#define GRELK_ICU_TEXT(name) #name

struct Icu {
  decltype(&u_charType) char_type;
  decltype(&u_hasBinaryProperty) has_binary_property;
};

const Icu& icu() {
  static const Icu loaded = [] {
    constexpr const char* kLibrary = "libicuuc.so." U_ICU_VERSION_SHORT;
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    Icu functions{};
    if (handle != nullptr) {
      functions.char_type = reinterpret_cast<decltype(&u_charType)>(::dlsym(handle, GRELK_ICU_NAME(u_charType)));
      functions.has_binary_property =
          reinterpret_cast<decltype(&u_hasBinaryProperty)>(::dlsym(handle, GRELK_ICU_NAME(u_hasBinaryProperty)));
    }
    if (functions.char_type == nullptr || functions.has_binary_property == nullptr) {
      const char* why = ::dlerror();
      std::fprintf(stderr, "grelk-shell: cannot load %s: %s\n", kLibrary, why ? why : "function missing");
      std::abort();
    }
    return functions;
  }();
  return loaded;
}

#undef GRELK_ICU_TEXT
#undef GRELK_ICU_NAME

}  // namespace

std::int8_t char_type(char32_t cp) { return icu().char_type(static_cast<UChar32>(cp)); }

bool has_binary_property(char32_t cp, int property) {
  return icu().has_binary_property(static_cast<UChar32>(cp), static_cast<UProperty>(property)) != 0;
}

}  // namespace grelk::icu
