#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace grelk::base64 {

// Standard alphabet with "=" padding.
std::string encode(ByteView bytes);
// Strict: standard alphabet, length a multiple of four, padding only at the end.
std::optional<Bytes> decode(std::string_view text);
// The same into `out`, replacing its contents and reusing its memory; false
// (and `out` unspecified) when the text is not Base64.
bool decode_into(std::string_view text, Bytes& out);

// URL-safe alphabet ("-" and "_") without trailing "=".
std::string encode_url(ByteView bytes);
std::optional<Bytes> decode_url(std::string_view text);

}  // namespace grelk::base64
