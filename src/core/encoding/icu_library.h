#pragma once

// ICU's character properties, from libicuuc opened the first time one is
// asked for (see icu_library.cpp). The values are ICU's own: the property a
// UProperty, the category a UCharCategory, as <unicode/uchar.h> names them.

#include <cstdint>

namespace grelk::icu {

// u_charType: the general category of a code point.
std::int8_t char_type(char32_t cp);
// u_hasBinaryProperty.
bool has_binary_property(char32_t cp, int property);

}  // namespace grelk::icu
