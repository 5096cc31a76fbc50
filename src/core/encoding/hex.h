#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace grelk::hex {

// Lower-case hexadecimal, two digits per byte, no separators.
std::string encode(ByteView bytes);
// Upper-case, as some listings print serials.
std::string encode_upper(ByteView bytes);
// Accepts upper and lower case; an odd length or a non-hex digit gives nothing.
std::optional<Bytes> decode(std::string_view text);

}  // namespace grelk::hex
