#pragma once
// IA5String values (URIs and URLs) hold ASCII only. A zero byte or a byte of
// 0x80 or more is refused: it is invalid DER, and a NUL makes readers that
// stop at it see a different name than the one signed.

#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace grelk::core {

// Fails with Error::InvalidCertificate "{what} contains null byte: {text}" or
// "{what} must be ASCII (IA5String): {text}", the text in diagnostic form.
Result<void, Error> check_ia5_text(std::string_view what, std::string_view text);

}  // namespace grelk::core
