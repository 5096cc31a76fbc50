#include "core/audit/unicode_text.h"

#include <dlfcn.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "core/encoding/utf8.h"

namespace grelk::core::audit_text {
namespace {

// ICU is opened the first time a text needs its character classes, not when
// the program starts: loading and relocating it costs every run of the shell
// several milliseconds, and only the audit log needs it. The library is a
// dependency of the program like any other, so its absence ends the process,
// as the dynamic loader would have ended it at start-up.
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

// Combining marks would join the quote or backslash before them; the other
// classes do not print.
bool shown_escaped(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (icu().has_binary_property(c, UCHAR_GRAPHEME_EXTEND)) return true;
  if (cp == U' ') return false;
  switch (icu().char_type(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string debug_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::next_code_point(text, i);
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (shown_escaped(cp)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      utf8::append(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace grelk::core::audit_text
